#include "varrow/keys.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/encoding.hpp"
#include "testkit/test_certificates.hpp"
#include "varrow/pem.hpp"

namespace trel::varrow {
namespace {

// A fixed P-256 key whose X coordinate starts with a zero byte.
constexpr const char* kPkcs8Pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg4be0lc2bfPFdxdye\n"
    "WGXJtEFlWJjm1GTkBL4+Tq2Oo5mhRANCAAQAk2AkZP+vs6xjnR2MpWdCtO0SzHOo\n"
    "HM0OJlIBf2XxQP5KJgk4ymVHW3XPlVkQMcGMXrlsoPeW68I/F7+pFVyd\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kSec1Pem =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIOG3tJXNm3zxXcXcnlhlybRBZViY5tRk5AS+Pk6tjqOZoAoGCCqGSM49\n"
    "AwEHoUQDQgAEAJNgJGT/r7OsY50djKVnQrTtEsxzqBzNDiZSAX9l8UD+SiYJOMpl\n"
    "R1t1z5VZEDHBjF65bKD3luvCPxe/qRVcnQ==\n"
    "-----END EC PRIVATE KEY-----\n";
constexpr const char* kPublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEAJNgJGT/r7OsY50djKVnQrTtEsxz\n"
    "qBzNDiZSAX9l8UD+SiYJOMplR1t1z5VZEDHBjF65bKD3luvCPxe/qRVcnQ==\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kX = "0093602464ffafb3ac639d1d8ca56742b4ed12cc73a81ccd0e2652017f65f140";
constexpr const char* kY = "fe4a260938ca65475b75cf95591031c18c5eb96ca0f796ebc23f17bfa9155c9d";
constexpr const char* kNamespace = "3f0c2a4e-8d1b-4c6a-9e2f-5b7d1a0c9e84";
// Computed outside this code base (Python hashlib/uuid) from the values above.
constexpr const char* kIdentity = "1c3840ae-ed06-5c51-83f1-3bd7e903beb7";

PrivateKey mustDecode(std::string_view pem) {
  PrivateKey key;
  auto st = key.UnmarshalText(pem);
  EXPECT_TRUE(st) << (st ? "" : st.error().What());
  return key;
}

base::Uuid mustParse(std::string_view text) { return *base::Uuid::Parse(text); }

// Name-based version 5 UUID worked by hand: SHA-1 over the namespace and the 64 coordinate bytes.
base::Uuid byHand(const base::Uuid& space, const std::string& x, const std::string& y) {
  std::string input(reinterpret_cast<const char*>(space.Bytes().data()), 16);
  input += x + y;
  EXPECT_EQ(input.size(), 16u + 64u);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  std::array<uint8_t, 16> b{};
  std::copy(digest, digest + 16, b.begin());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return base::Uuid(b);
}

TEST(IdentityTest, MatchesIndependentComputationWithLeadingZeroCoordinate) {
  PrivateKey key = mustDecode(kPkcs8Pem);
  base::Uuid space = mustParse(kNamespace);
  base::Uuid expected = byHand(space, *base::HexDecode(kX), *base::HexDecode(kY));
  EXPECT_EQ(expected.String(), kIdentity);
  EXPECT_EQ(key.UUID(space).String(), kIdentity);
  EXPECT_EQ(UUID(key.PublicKey(), space).String(), kIdentity);
  EXPECT_EQ(key.UUID(space).Version(), 5);
  // Hashing the unpadded 31-byte coordinate would give another identity.
  EXPECT_NE(
      byHand(space, base::HexDecode(kX)->substr(1) + std::string(1, '\0'), *base::HexDecode(kY))
          .String(),
      kIdentity);
}

TEST(IdentityTest, SameFromPrivateAndPublicKeyAndNilCases) {
  auto key = NewPrivateKey();
  ASSERT_TRUE(key);
  base::Uuid space = mustParse(kNamespace);
  base::Uuid id = key->UUID(space);
  EXPECT_EQ(id, key->PublicKey().UUID(space));
  EXPECT_EQ(id.Version(), 5);
  EXPECT_EQ(id.Bytes()[8] & 0xC0, 0x80);
  EXPECT_NE(id, mustDecode(kPkcs8Pem).UUID(space));
  EXPECT_TRUE(key->UUID(base::Uuid()).IsNil());
  EXPECT_TRUE(PrivateKey().UUID(space).IsNil());
  EXPECT_TRUE(PublicKey().UUID(space).IsNil());
}

TEST(KeysTest, NewKeyIsP256AndRoundTripsThroughEveryEncoding) {
  auto key = NewPrivateKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key->Native()), 256);
  auto text = key->MarshalText();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(text->ends_with("-----END PRIVATE KEY-----\n"));
  PrivateKey fromText = mustDecode(*text);
  EXPECT_TRUE(fromText.Equal(*key));

  auto json = key->MarshalJSON();
  ASSERT_TRUE(json);
  PrivateKey fromJson;
  ASSERT_TRUE(fromJson.UnmarshalJSON(*json));
  EXPECT_TRUE(fromJson.Equal(*key));
  auto other = NewPrivateKey();
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Equal(*key));

  PublicKey pub = key->PublicKey();
  auto pubJson = pub.MarshalJSON();
  ASSERT_TRUE(pubJson);
  PublicKey pubBack;
  ASSERT_TRUE(pubBack.UnmarshalJSON(*pubJson));
  EXPECT_TRUE(pubBack.Equal(pub));
  EXPECT_FALSE(pubBack.Equal(other->PublicKey()));
}

std::string jsonOf(std::string text) {
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
    text.replace(at, 1, "\\n");
  return "\"" + text + "\"";
}

TEST(KeysTest, TextAndJsonFormsAreExact) {
  PrivateKey key = mustDecode(kPkcs8Pem);
  EXPECT_EQ(*key.MarshalText(), kPkcs8Pem);
  EXPECT_EQ(*key.MarshalJSON(), jsonOf(kPkcs8Pem));
  EXPECT_EQ(*key.PublicKey().MarshalText(), kPublicPem);
  EXPECT_EQ(*key.PublicKey().MarshalJSON(), jsonOf(kPublicPem));
}

TEST(KeysTest, SecOneBlockAndTextAroundTheBlockDecode) {
  PrivateKey pkcs8 = mustDecode(kPkcs8Pem);
  EXPECT_TRUE(mustDecode(kSec1Pem).Equal(pkcs8));
  EXPECT_TRUE(
      mustDecode(std::string("leading words\n") + kPkcs8Pem + "trailing junk").Equal(pkcs8));
  // SEC 1 bytes under a PKCS #8 label still decode: binary decoding falls back to SEC 1.
  EXPECT_TRUE(mustDecode(EncodePem("PRIVATE KEY", DecodeFirstPem(kSec1Pem)->bytes)).Equal(pkcs8));

  PublicKey pub;
  ASSERT_TRUE(pub.UnmarshalText(EncodePem("CERTIFICATE", DecodeFirstPem(kPublicPem)->bytes)));
  EXPECT_TRUE(pub.Equal(pkcs8.PublicKey()));
}

TEST(KeysTest, DecodingErrors) {
  base::PkeyPtr rsa = testkit::GenerateTestKey(testkit::KeyKind::kRsa2048);
  base::PkeyPtr ed = testkit::GenerateTestKey(testkit::KeyKind::kEd25519);
  std::string rsaPkcs8 = testkit::PrivateKeyPem(rsa.get());
  unsigned char* raw = nullptr;
  int len = i2d_PUBKEY(rsa.get(), &raw);
  base::OpensslBytes owned(raw);
  std::string rsaSpki(reinterpret_cast<const char*>(raw), static_cast<size_t>(len));

  struct Case {
    const char* name;
    std::string text;
    bool isPublic;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not PEM", "this is not a key", false, "varrow: invalid PEM block"},
      {"not PEM, public", "", true, "varrow: invalid PEM block"},
      {"third block type", EncodePem("RSA PRIVATE KEY", "abc"), false,
       "varrow: unsupported PEM block type \"RSA PRIVATE KEY\""},
      {"RSA in PKCS #8", rsaPkcs8, false, "varrow: unexpected key type *rsa.PrivateKey"},
      {"Ed25519 in PKCS #8", testkit::PrivateKeyPem(ed.get()), false,
       "varrow: unexpected key type ed25519.PrivateKey"},
      {"garbage PKCS #8", EncodePem("PRIVATE KEY", "garbage"), false,
       "x509: failed to parse private key"},
      {"garbage SEC 1", EncodePem("EC PRIVATE KEY", "garbage"), false,
       "x509: failed to parse EC private key"},
      {"RSA public key", EncodePem("PUBLIC KEY", rsaSpki), true,
       "varrow: unexpected key type *rsa.PublicKey"},
      {"garbage public key", EncodePem("PUBLIC KEY", "garbage"), true,
       "x509: failed to parse public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st =
        c.isPublic ? PublicKey().UnmarshalText(c.text) : PrivateKey().UnmarshalText(c.text);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.error);
  }
}

TEST(KeysTest, JsonDecodingErrorsAndFailedDecodeKeepsKey) {
  PrivateKey key = mustDecode(kPkcs8Pem);
  auto notJson = key.UnmarshalJSON("{");
  ASSERT_FALSE(notJson);
  EXPECT_NE(notJson.error().What().find("parse error"), std::string::npos);
  auto number = key.UnmarshalJSON("42");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().What(), "json: cannot unmarshal number into Go value of type string");
  auto notPem = key.UnmarshalJSON("\"plain\"");
  ASSERT_FALSE(notPem);
  EXPECT_EQ(notPem.error().What(), "varrow: invalid PEM block");
  EXPECT_TRUE(key.Equal(mustDecode(kPkcs8Pem)));
}

}  // namespace
}  // namespace trel::varrow

/*
 * Converts agent keys between OpenSSL objects and DER, PEM and JSON, and derives the identity of a
 * public key. The formats are layered: JSON wraps the PEM text, PEM wraps the DER bytes, and
 * reading unwraps them in the opposite order. Decoding accepts ECDSA keys only and replaces the
 * held key as its last step, so a failed read leaves the object as it was. An empty key is a valid
 * state that the methods test for before they use OpenSSL.
 */
#include "varrow/keys.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/quote.hpp"
#include "varrow/pem.hpp"

namespace trel::varrow {
namespace {

using base::BignumPtr;
using base::PkeyPtr;

constexpr std::string_view kPublicBlock = "PUBLIC KEY";
constexpr std::string_view kPrivateBlock = "PRIVATE KEY";
constexpr std::string_view kSec1Block = "EC PRIVATE KEY";
// Coordinates are hashed at a fixed width so that the identity does not depend on leading zeros.
constexpr size_t kCoordinateBytes = 32;

bool isEcdsa(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC; }

// A parser failure with a fixed text; OpenSSL's own reasons ("unsupported") say less than it.
base::Error parseError(std::string_view text) {
  // The fixed text replaces OpenSSL's queued reasons, which would otherwise stay for a later call
  // on this thread to report.
  ERR_clear_error();
  return base::Error::New(std::string(text));
}

base::Error unexpectedKeyType(EVP_PKEY* key, KeyHalf half) {
  return base::Error::New(fmt::format("varrow: unexpected key type {}", KeyTypeName(key, half)));
}

// Decodes DER with the given structure ("PrivateKeyInfo", "type-specific") and key type (or any).
base::Result<PkeyPtr> decodeDer(std::string_view der, const char* structure, const char* keyType,
                                std::string_view failure) {
  // The decoder context keeps the address of raw and writes the key there, so raw is declared
  // before it and outlives it.
  EVP_PKEY* raw = nullptr;
  base::DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, keyType,
                                                          EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const unsigned char* data = base::DerData(der);
  size_t len = der.size();
  const bool decoded = ctx != nullptr && OSSL_DECODER_from_data(ctx.get(), &data, &len) == 1;
  PkeyPtr key(raw);  // owned on both paths: a failed decode may have made one
  if (!decoded) return base::Fail(parseError(failure));
  return key;
}

BignumPtr bignumParam(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which the caller then owns. Null is
  // returned when the key has no such parameter.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return BignumPtr(bn);
}

// A coordinate as a big-endian number left-padded with zeros to the fixed width (wider curves keep
// their own width).
std::string paddedCoordinate(EVP_PKEY* key, const char* name) {
  BignumPtr bn = bignumParam(key, name);
  // The bit count is rounded up to bytes: P-256 gives (256 + 7) / 8 = 32, P-521 gives 66, and
  // P-224 gives 28, which is raised to 32.
  size_t width = std::max(kCoordinateBytes, static_cast<size_t>((EVP_PKEY_get_bits(key) + 7) / 8));
  std::string out(width, '\0');
  if (bn != nullptr)
    BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(width));
  return out;
}

// Takes the whole result, so a failed MarshalText passes straight through. dump() adds the quotes
// and escapes the line breaks of the PEM text.
base::Result<std::string> jsonString(const base::Result<std::string>& text) {
  if (!text) return base::Fail(text.error());
  return nlohmann::json(*text).dump();
}

// Go's json.Unmarshal into a string: null leaves it empty, other non-strings are errors.
base::Result<std::string> stringFromJson(std::string_view json) {
  // nlohmann::json reports malformed input by throwing; it is caught here so that callers see an
  // ordinary error result.
  try {
    auto value = nlohmann::json::parse(json);
    if (value.is_null()) return std::string();
    if (!value.is_string()) {
      // The library calls this type "boolean" where the message needs "bool", so the input true
      // gives "cannot unmarshal bool". Other type names are used as they are.
      std::string kind = value.is_boolean() ? "bool" : value.type_name();
      return base::Fail(base::Error::New(
          fmt::format("json: cannot unmarshal {} into Go value of type string", kind)));
    }
    return value.get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
}

base::Error invalidPem() { return base::Error::New("varrow: invalid PEM block"); }

}  // namespace

std::string KeyTypeName(EVP_PKEY* key, KeyHalf half) {
  const char* suffix = half == KeyHalf::kPublic ? "PublicKey" : "PrivateKey";
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return fmt::format("*rsa.{}", suffix);
    case EVP_PKEY_DSA:
      return fmt::format("*dsa.{}", suffix);
    case EVP_PKEY_ED25519:
      // This name has no star because Go passes ed25519 keys as byte slices, while the other types
      // listed here are pointers.
      return fmt::format("ed25519.{}", suffix);
    case EVP_PKEY_X25519:
      return fmt::format("*ecdh.{}", suffix);
    case EVP_PKEY_EC:
      return fmt::format("*ecdsa.{}", suffix);
    default:
      return EVP_PKEY_get0_type_name(key) != nullptr ? EVP_PKEY_get0_type_name(key) : "unknown";
  }
}

// ---- PublicKey ----

PublicKey& PublicKey::operator=(const PublicKey& o) {
  if (this != &o) key_ = base::ShareKey(o.key_.get());
  return *this;
}

bool PublicKey::Equal(const PublicKey& other) const {
  // Two empty keys are equal and an empty key differs from a filled one; past this line both
  // pointers can be used.
  if (Empty() || other.Empty()) return Empty() && other.Empty();
  // EVP_PKEY_eq returns negative values for keys of different types or ones it cannot compare, so
  // the result must be tested against 1 and not for being non-zero.
  return EVP_PKEY_eq(key_.get(), other.key_.get()) == 1;
}

base::Uuid PublicKey::UUID(const base::Uuid& space) const {
  // The nil UUID stands for "no identity" and must not be taken for a match.
  if (space.IsNil() || Empty()) return {};
  // X comes before Y, each at full width, so a P-256 key contributes 64 bytes. A coordinate with
  // 31 significant bytes gets a leading zero; without it the same key could hash differently
  // elsewhere.
  return base::Uuid::NewSHA1(space, paddedCoordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X) +
                                        paddedCoordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y));
}

base::Result<std::string> PublicKey::MarshalBinary() const {
  if (Empty()) return base::Fail(base::Error::New("varrow: empty public key"));
  unsigned char* raw = nullptr;
  int len = i2d_PUBKEY(key_.get(), &raw);
  if (len <= 0) return base::Fail(base::OpensslError("varrow: error encoding public key"));
  base::OpensslBytes owned(raw);
  return std::string(reinterpret_cast<const char*>(raw), static_cast<size_t>(len));
}

base::Status PublicKey::UnmarshalBinary(std::string_view der) {
  const unsigned char* data = base::DerData(der);
  // Decodes a SubjectPublicKeyInfo, which can hold many kinds of key, so the type still has to be
  // tested after a successful parse.
  PkeyPtr key(d2i_PUBKEY(nullptr, &data, static_cast<long>(der.size())));
  if (key == nullptr) return base::Fail(parseError("x509: failed to parse public key"));
  if (!isEcdsa(key.get())) return base::Fail(unexpectedKeyType(key.get(), KeyHalf::kPublic));
  // Reached once both tests have passed, so an error above keeps the previous key.
  key_ = std::move(key);
  return base::Ok();
}

base::Result<std::string> PublicKey::MarshalText() const {
  TREL_TRY_ASSIGN(auto der, MarshalBinary());
  return EncodePem(kPublicBlock, der);
}

base::Status PublicKey::UnmarshalText(std::string_view text) {
  auto block = DecodeFirstPem(text);
  if (!block) return base::Fail(invalidPem());
  // The block's label is not compared, unlike in PrivateKey::UnmarshalText; content that is no
  // public key fails in the DER step.
  return UnmarshalBinary(block->bytes);
}

base::Result<std::string> PublicKey::MarshalJSON() const { return jsonString(MarshalText()); }

base::Status PublicKey::UnmarshalJSON(std::string_view json) {
  TREL_TRY_ASSIGN(auto text, stringFromJson(json));
  return UnmarshalText(text);
}

// ---- PrivateKey ----

base::Result<PrivateKey> NewPrivateKey() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (key == nullptr) return base::Fail(base::OpensslError("varrow: error generating key"));
  return PrivateKey(key.get());
}

PrivateKey& PrivateKey::operator=(const PrivateKey& o) {
  if (this != &o) key_ = base::ShareKey(o.key_.get());
  return *this;
}

// Encodes the public half and decodes it again, which gives an object without the private number.
// Sharing key_ itself would carry the private key along.
varrow::PublicKey PrivateKey::PublicKey() const {
  if (Empty()) return {};
  unsigned char* raw = nullptr;
  int len = i2d_PUBKEY(key_.get(), &raw);
  // The signature has no room for an error, so a failed encoding gives an empty key and its queued
  // error is dropped.
  if (len <= 0) {
    ERR_clear_error();
    return {};
  }
  base::OpensslBytes owned(raw);
  // d2i_PUBKEY advances the pointer it is given, so it gets a copy and raw keeps the start of the
  // buffer.
  const unsigned char* data = raw;
  PkeyPtr pub(d2i_PUBKEY(nullptr, &data, len));
  return varrow::PublicKey(pub.get());
}

bool PrivateKey::Equal(const PrivateKey& other) const {
  if (Empty() || other.Empty()) return Empty() && other.Empty();
  // EVP_PKEY_eq compares parameters and public parts, which is why the private numbers are
  // compared separately afterwards.
  if (EVP_PKEY_eq(key_.get(), other.key_.get()) != 1) return false;
  BignumPtr mine = bignumParam(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  BignumPtr theirs = bignumParam(other.key_.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  // A key that lacks its private number equals no other filled key, not even one that lacks it
  // too.
  return mine != nullptr && theirs != nullptr && BN_cmp(mine.get(), theirs.get()) == 0;
}

base::Result<std::string> PrivateKey::MarshalBinary() const {
  if (Empty()) return base::Fail(base::Error::New("varrow: empty private key"));
  // Writes PKCS#8, the form that UnmarshalBinary tries first and that the "PRIVATE KEY" label
  // announces.
  base::EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(key_.get(), EVP_PKEY_KEYPAIR, "DER",
                                                          "PrivateKeyInfo", nullptr));
  // The encoder allocates the output only when this pointer starts as null.
  unsigned char* raw = nullptr;
  size_t len = 0;
  if (ctx == nullptr || OSSL_ENCODER_to_data(ctx.get(), &raw, &len) != 1) {
    return base::Fail(base::OpensslError("varrow: error encoding private key"));
  }
  base::OpensslBytes owned(raw);
  return std::string(reinterpret_cast<const char*>(raw), len);
}

base::Status PrivateKey::UnmarshalBinary(std::string_view der) {
  // No key type is demanded here, so an RSA key parses and is then reported as "unexpected key
  // type *rsa.PrivateKey" and not as malformed.
  auto pkcs8 = decodeDer(der, "PrivateKeyInfo", nullptr, "x509: failed to parse private key");
  if (!pkcs8) {
    auto sec1 = decodeDer(der, "type-specific", "EC", "x509: failed to parse EC private key");
    // When neither form fits, the error of the PKCS#8 attempt is the one returned; the SEC1
    // attempt's text is dropped.
    if (!sec1) return base::Fail(pkcs8.error());
    key_ = std::move(*sec1);
    return base::Ok();
  }
  // The SEC1 branch needs no such test because it asked the decoder for an EC key.
  if (!isEcdsa(pkcs8->get())) return base::Fail(unexpectedKeyType(pkcs8->get(), KeyHalf::kPrivate));
  key_ = std::move(*pkcs8);
  return base::Ok();
}

base::Result<std::string> PrivateKey::MarshalText() const {
  TREL_TRY_ASSIGN(auto der, MarshalBinary());
  return EncodePem(kPrivateBlock, der);
}

base::Status PrivateKey::UnmarshalText(std::string_view text) {
  auto block = DecodeFirstPem(text);
  if (!block) return base::Fail(invalidPem());
  // The label selects the form. "PRIVATE KEY" goes through UnmarshalBinary and so keeps its SEC1
  // fallback, "EC PRIVATE KEY" is read as SEC1 alone, and other labels are refused by name.
  if (block->type == kPrivateBlock) return UnmarshalBinary(block->bytes);
  if (block->type != kSec1Block) {
    return base::Fail(base::Error::New(
        fmt::format("varrow: unsupported PEM block type {}", base::Quote(block->type))));
  }
  auto sec1 =
      decodeDer(block->bytes, "type-specific", "EC", "x509: failed to parse EC private key");
  if (!sec1) return base::Fail(sec1.error());
  key_ = std::move(*sec1);
  return base::Ok();
}

base::Result<std::string> PrivateKey::MarshalJSON() const { return jsonString(MarshalText()); }

base::Status PrivateKey::UnmarshalJSON(std::string_view json) {
  // A JSON null arrives as empty text and takes the same path through the PEM reader as other
  // strings.
  TREL_TRY_ASSIGN(auto text, stringFromJson(json));
  return UnmarshalText(text);
}

}  // namespace trel::varrow

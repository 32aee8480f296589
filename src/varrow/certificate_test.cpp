/*
 * Exercises certificate validation on certificates issued during the test. The fixture supplies
 * fields that pass, a test changes some of them, and check() signs, encodes and parses the result,
 * so decoding is covered along with the rules. Rejections are compared both by their exact text
 * and by their sentinel.
 */
#include "varrow/certificate.hpp"

#include <gtest/gtest.h>

#include "testkit/test_certificates.hpp"

namespace trel::varrow {
namespace {

using testkit::CertificateFields;
using testkit::GenerateTestKey;
using testkit::IssueTestCertificate;
using testkit::KeyKind;

constexpr const char* kNamespace = "0e3b2c1a-5d4f-4a6b-8c7d-9e0f1a2b3c4d";

struct Fixture {
  // The issuer's key type decides the signature family: P-256 passes the algorithm check, while
  // the RSA issuer of the last test does not.
  base::PkeyPtr caKey = GenerateTestKey(KeyKind::kP256);
  base::PkeyPtr subjectKey = GenerateTestKey(KeyKind::kP256);
  base::Uuid space = *base::Uuid::Parse(kNamespace);

  // Uses the same PublicKey::UUID as NewCertificate, so the tests compare two uses of the
  // derivation and do not pin its value.
  std::string identity(EVP_PKEY* key) const { return PublicKey(key).UUID(space).String(); }
  // A certificate that passes every check; each case changes one thing.
  CertificateFields valid() const {
    CertificateFields fields;
    // The common name is tied to subjectKey and space. A case that swaps the key therefore makes
    // the name wrong too, but the key check comes first.
    fields.commonNames = {identity(subjectKey.get())};
    fields.organizations = {kNamespace};
    fields.subjectKey = subjectKey.get();
    return fields;
  }
  base::Result<Certificate> check(const CertificateFields& fields) const {
    base::X509Ptr cert = IssueTestCertificate(fields, caKey.get());
    return ParseCertificate(testkit::CertificateDer(cert.get()));
  }
};

TEST(NewCertificateTest, AcceptsAValidCertificate) {
  Fixture f;
  auto cert = f.check(f.valid());
  ASSERT_TRUE(cert) << cert.error().What();
  EXPECT_EQ(cert->ID.String(), f.identity(f.subjectKey.get()));
  EXPECT_EQ(cert->Namespace, f.space);
  EXPECT_TRUE(cert->PublicKey.Equal(PublicKey(f.subjectKey.get())));
  // Issuing and checking take a moment, so slightly less than 24 hours remain. The lower bound
  // also catches an expiry read as local time: at UTC+2 only about 22 hours would seem left.
  auto left = cert->x509.NotAfter() - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::hours(23));
  EXPECT_LE(left, std::chrono::hours(24));
}

// One row per check, in the order they are made; each row also breaks every later check where it
// can, so that a check made too late would be caught reporting the wrong failure.
TEST(NewCertificateTest, RejectsInOrderWithTextAndSentinel) {
  Fixture f;
  base::PkeyPtr rsa = GenerateTestKey(KeyKind::kRsa2048);
  // Gives an identity that is a proper UUID but belongs to a different key, so that row gets as
  // far as the final comparison.
  base::PkeyPtr other = GenerateTestKey(KeyKind::kP256);
  struct Case {
    const char* name;
    // The lambdas capture the fixture and keys by reference, so those are declared before the
    // table and outlive it.
    std::function<void(CertificateFields&)> change;
    std::string text;
    const base::Error* sentinel;
  };
  const std::vector<Case> cases = {
      {"CA that cannot sign",
       [&](CertificateFields& s) {
         s.isCa = true;
         s.canSignCertificates = false;
         // The digest and the missing organisation would each fail a later check; the CA text can
         // appear only if that check runs first.
         s.digest = EVP_sha384();
         s.organizations = {};
       },
       "varrow: certificate invalid, certificate is a CA but cannot sign", &ErrCertificateInvalid},
      {"SHA-384 signature",
       [&](CertificateFields& s) {
         s.digest = EVP_sha384();
         s.organizations = {};
       },
       "varrow: certificate request invalid, unsupported signature algorithm 'ECDSA-SHA384'",
       &ErrCertificateRequestInvalid},
      {"no organisation", [&](CertificateFields& s) { s.organizations = {}; },
       "varrow: certificate invalid, missing identity namespace", &ErrCertificateInvalid},
      {"two organisations",
       [&](CertificateFields& s) {
         // Both values are the valid namespace, which shows that the count is refused and not the
         // content.
         s.organizations = {kNamespace, kNamespace};
       },
       "varrow: certificate invalid, missing identity namespace", &ErrCertificateInvalid},
      {"organisation not a UUID",
       [&](CertificateFields& s) {
         // "acme" has four characters, hence the length 4 in the expected text. The RSA key would
         // fail the next stage if the order changed.
         s.organizations = {"acme"};
         s.subjectKey = rsa.get();
       },
       "varrow: certificate invalid, invalid identity namespace acme: invalid UUID length: 4",
       &ErrCertificateInvalid},
      {"nil organisation",
       [&](CertificateFields& s) {
         // This parses as a UUID, so the parser cannot reject it and the nil test has to.
         s.organizations = {"00000000-0000-0000-0000-000000000000"};
         s.subjectKey = rsa.get();
       },
       "varrow: certificate invalid, nil identity namespace", &ErrCertificateInvalid},
      {"RSA subject key",
       [&](CertificateFields& s) {
         s.subjectKey = rsa.get();
         s.commonNames = {"not-a-uuid"};
       },
       "varrow: certificate invalid, invalid public key type: '*rsa.PublicKey'",
       &ErrCertificateInvalid},
      {"common name not a UUID", [&](CertificateFields& s) { s.commonNames = {"agent"}; },
       "varrow: certificate invalid, invalid subj CN 'agent', invalid UUID length: 5",
       &ErrCertificateInvalid},
      {"no common name", [&](CertificateFields& s) { s.commonNames = {}; },
       "varrow: certificate invalid, invalid subj CN '', invalid UUID length: 0",
       &ErrCertificateInvalid},
      {"identity of another key",
       [&](CertificateFields& s) { s.commonNames = {f.identity(other.get())}; },
       "varrow: certificate invalid, incorrect identity", &ErrCertificateInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting again from valid fields keeps one row's change out of the next.
    CertificateFields fields = f.valid();
    c.change(fields);
    auto cert = f.check(fields);
    // A failed ASSERT leaves the whole test, so later rows do not run; it also guards the error()
    // calls that follow.
    ASSERT_FALSE(cert);
    // The exact comparison covers the UUID parser's part as well: "agent" gives length 5 and a
    // missing name gives length 0.
    EXPECT_EQ(cert.error().What(), c.text);
    EXPECT_TRUE(base::Is(cert.error(), *c.sentinel));
    const base::Error& otherSentinel =
        c.sentinel == &ErrCertificateInvalid ? ErrCertificateRequestInvalid : ErrCertificateInvalid;
    // Matching the right sentinel would prove little if the error matched both, so the other one
    // is ruled out too.
    EXPECT_FALSE(base::Is(cert.error(), otherSentinel));
  }
}

TEST(NewCertificateTest, CaCertificateThatMaySignPassesTheFirstCheck) {
  Fixture f;
  CertificateFields fields = f.valid();
  fields.isCa = true;
  EXPECT_TRUE(f.check(fields));
}

TEST(NewCertificateTest, RsaSignatureIsNamedAndParseFailureIsTheParsersError) {
  Fixture f;
  base::PkeyPtr rsaCa = GenerateTestKey(KeyKind::kRsa2048);
  // Only the issuer's key differs; the subject key is still P-256, so the signature algorithm is
  // what gets refused.
  base::X509Ptr cert = IssueTestCertificate(f.valid(), rsaCa.get());
  auto checked = ParseCertificate(testkit::CertificateDer(cert.get()));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().What(),
            "varrow: certificate request invalid, unsupported signature algorithm 'SHA256-RSA'");

  auto garbage = ParseCertificate("not DER");
  ASSERT_FALSE(garbage);
  // Input that cannot be decoded never reaches NewCertificate, so its error must not carry that
  // sentinel.
  EXPECT_FALSE(base::Is(garbage.error(), ErrCertificateInvalid));
  EXPECT_EQ(garbage.error().What(), "x509: malformed certificate");
}

}  // namespace
}  // namespace trel::varrow

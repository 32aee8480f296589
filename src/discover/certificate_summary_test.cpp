/*
 * Checks the certificate summaries against certificates and digests made by the openssl command,
 * and against one certificate built in memory where exact validity times are needed. The fixture
 * runs the command in a temporary directory, so files made by one step are inputs of the next and
 * the order of the calls matters. The last tests feed plain strings to the two text helpers and
 * need no certificate.
 */
#include "discover/certificate_summary.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "base/encoding.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::discover {
namespace {

// Certificates made by the openssl tool in a fresh directory, so the summary is checked against an
// independent X.509 implementation.
class CertificateSummary : public ::testing::Test {
 protected:
  // ASSERT_EQ requires a function returning void and leaves only this helper, so after a failed
  // command the caller's next steps still run, though the test is already marked as failed.
  void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    testkit::ProcessResult r = testkit::RunProcess({.argv = args, .workDir = dir_.Root()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // A self-signed root and a device certificate it issued, with the given subjects.
  void makeChain(const std::string& rootSubject, const std::string& deviceSubject) {
    // The option -nodes leaves the key unencrypted, so that openssl does not stop to ask for a
    // passphrase.
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
             "-subj", rootSubject, "-days", "10"});
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "d.key", "-out", "d.csr", "-subj",
             deviceSubject});
    // Signs the device's request with the root's key, so ca.key and ca.pem must exist by now.
    openssl({"x509", "-req", "-in", "d.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
             "5", "-out", "d.pem", "-days", "5", "-sha256"});
  }
  std::string file(const std::string& name) { return testkit::ReadFile(dir_.Path(name)); }

  testkit::TempDir dir_;
};

// Recomputes both thumbprints with openssl alone and compares them with the summary, then checks
// how names with a dnQualifier are written.
TEST_F(CertificateSummary, DeviceChainWithDnQualifiers) {
  makeChain("/O=Root Org/OU=ou1/CN=.root/dnQualifier=Q2FRdWFsw==",
            "/O=Dev, Inc/OU=Unit/CN=SMS.server/dnQualifier=ZGV2aWNl");
  // Offset 4 is where the TBSCertificate starts: a certificate of this size has an outer header of
  // 4 bytes, a tag, 82 and two length octets. The element is written out with its own header, just
  // as generateDCIThumbprint hashes it.
  openssl({"asn1parse", "-in", "d.pem", "-strparse", "4", "-out", "tbs.der", "-noout"});
  openssl({"x509", "-in", "d.pem", "-pubkey", "-noout", "-out", "pub.pem"});
  // The DER form of a public key is its SubjectPublicKeyInfo, the same bytes that the summary
  // hashes.
  openssl({"pkey", "-pubin", "-in", "pub.pem", "-outform", "DER", "-out", "pub.der"});
  openssl({"dgst", "-sha1", "-binary", "-out", "tbs.sha1", "tbs.der"});
  openssl({"dgst", "-sha1", "-binary", "-out", "pub.sha1", "pub.der"});

  auto summaries = extractCertificateInfo({file("d.pem"), file("ca.pem")});
  ASSERT_TRUE(summaries) << summaries.error().What();
  ASSERT_EQ(summaries->size(), 2u);
  const models::DeviceCertificate& d = (*summaries)[0];
  EXPECT_EQ(d.Thumbprint, base::Base64Encode(file("tbs.sha1")));
  // A SHA-1 digest has 20 bytes, which base64 writes as 28 characters.
  EXPECT_EQ(d.Thumbprint.size(), 28u);
  EXPECT_EQ(d.PublicKeyThumbprint, base::Base64Encode(file("pub.sha1")));
  // The comma inside the organisation is escaped, while the one before dnQualifier belongs to the
  // appended suffix. The raw OID element must be gone.
  EXPECT_EQ(d.SubjectName, "CN=SMS.server,OU=Unit,O=Dev\\, Inc, dnQualifier=ZGV2aWNl");
  EXPECT_EQ(d.IssuerName, "CN=.root,OU=ou1,O=Root Org, dnQualifier=Q2FRdWFsw==");
  EXPECT_EQ(d.CertificateType, "SHA256-RSA");
  EXPECT_EQ(d.Certificate.find('\n'), std::string::npos);
  EXPECT_EQ(base::Base64Decode(d.Certificate).has_value(), true);
  EXPECT_EQ((*summaries)[1].SubjectName, (*summaries)[1].IssuerName);  // the root signed itself
}

// Without a dnQualifier no suffix may appear. The two OU values share one group joined by a plus
// sign and keep their own order, while the groups around them are reversed.
TEST_F(CertificateSummary, NamesWithoutDnQualifierStayAsTheyAre) {
  makeChain("/C=FR/O=Root/CN=root", "/C=FR/ST=IdF/L=Paris/O=Dev/OU=a/OU=b/CN=leaf");
  auto s = extractCertificateInfo({file("d.pem")});
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ((*s)[0].SubjectName, "CN=leaf,OU=a+OU=b,O=Dev,L=Paris,ST=IdF,C=FR");
  EXPECT_EQ((*s)[0].IssuerName, "CN=root,O=Root,C=FR");
}

TEST_F(CertificateSummary, ChainOfThreeInOrderAndAnyBrokenTextFailsTheChain) {
  makeChain("/CN=root/dnQualifier=cm9vdA==", "/CN=leaf/dnQualifier=bGVhZg==");
  // Reuses the device's request under another subject. The root issues this certificate as well,
  // so the three do not form a real chain: the summaries follow the order of the input and no
  // issuer links are checked.
  openssl({"x509", "-req", "-in", "d.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "6",
           "-out", "mid.pem", "-days", "5", "-subj", "/CN=mid/dnQualifier=bWlk"});
  auto three = extractCertificateInfo({file("d.pem"), file("mid.pem"), file("ca.pem")});
  ASSERT_TRUE(three) << three.error().What();
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].SubjectName, "CN=leaf, dnQualifier=bGVhZg==");
  EXPECT_EQ((*three)[1].SubjectName, "CN=mid, dnQualifier=bWlk");
  EXPECT_EQ((*three)[2].SubjectName, "CN=root, dnQualifier=cm9vdA==");

  struct Case {
    std::string second;
    std::string error;
  } cases[] = {
      {"no pem here", "failed to parse certificate PEM"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "failed to parse certificate: "},
  };
  // The first text has no PEM block at all. The second is valid PEM, but AAAA decodes to three
  // zero bytes, so it fails one step later, in the X.509 decoder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    // The broken text stands between two good ones, to show that neither of them survives as a
    // partial result.
    auto r = extractCertificateInfo({file("d.pem"), c.second, file("ca.pem")});
    ASSERT_FALSE(r);
    // Finding the text at position 0 makes this a prefix check, needed because OpenSSL's own
    // reason follows the second message.
    EXPECT_EQ(r.error().What().rfind(c.error, 0), 0u) << r.error().What();
  }
}

// The algorithm names of certificates signed in different ways, made by the openssl tool.
TEST_F(CertificateSummary, SignatureAlgorithmNames) {
  // One way to sign and the name expected for it. Both PSS rows carry the same signature OID and
  // differ only in its parameters, so the digest must be read from there. Ed25519 takes no digest
  // option because its hash is fixed.
  struct Case {
    std::vector<std::string> keyArgs;
    std::string name;
  } cases[] = {
      {{"-newkey", "ed25519"}, "Ed25519"},
      {{"-newkey", "rsa:2048", "-sha1"}, "SHA1-RSA"},
      {{"-newkey", "rsa:2048", "-sha512"}, "SHA512-RSA"},
      {{"-newkey", "rsa:2048", "-sigopt", "rsa_padding_mode:pss", "-sha256"}, "SHA256-RSAPSS"},
      {{"-newkey", "rsa:2048", "-sigopt", "rsa_padding_mode:pss", "-sha384"}, "SHA384-RSAPSS"},
      {{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-sha384"}, "ECDSA-SHA384"},
      {{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-sha256"}, "ECDSA-SHA256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"req",   "-x509", "-nodes", "-keyout", "k.pem", "-out",
                                     "c.pem", "-subj", "/CN=x",  "-days",   "1"};
    // Each case overwrites k.pem and c.pem, so the summary has to be read before the next round.
    args.insert(args.end(), c.keyArgs.begin(), c.keyArgs.end());
    openssl(args);
    auto s = extractCertificateInfo({file("c.pem")});
    ASSERT_TRUE(s) << s.error().What();
    EXPECT_EQ((*s)[0].CertificateType, c.name);
  }
}

// Validity is printed in UTC whatever zone the certificate gave its times in.
TEST(CertificateDates, PrintedInUTC) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The name still belongs to the certificate, so it is edited in place and not freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("dates"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> from(ASN1_TIME_new(), ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> till(ASN1_TIME_new(), ASN1_TIME_free);
  // Midnight on 1 March at one hour ahead of UTC is 23:00 on the day before, and 2020 is a leap
  // year, hence 29 February in the expected text.
  ASSERT_EQ(ASN1_UTCTIME_set_string(from.get(), "200301000000+0100"), 1);
  ASSERT_EQ(ASN1_UTCTIME_set_string(till.get(), "331231235959Z"), 1);
  X509_set1_notBefore(cert.get(), from.get());
  X509_set1_notAfter(cert.get(), till.get());
  // X509_sign returns the size of the signature, or 0 on failure. It must come after the fields
  // are set, since it signs them.
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  // The pointer refers to memory owned by bio, so the bytes are copied into a string while bio is
  // alive.
  const long len = BIO_get_mem_data(bio.get(), &data);
  auto s = extractCertificateInfo({std::string(data, static_cast<size_t>(len))});
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ((*s)[0].ValidFrom, "2020-02-29 23:00:00 UTC");
  EXPECT_EQ((*s)[0].ValidTill, "2033-12-31 23:59:59 UTC");
  EXPECT_EQ((*s)[0].CertificateType, "ECDSA-SHA256");
}

// The first text has its element at the start with no comma before it, so it stays. The second
// also shows the trimming, and the third that each match is removed.
TEST(RemoveOID, DropsOnlyRawDnQualifiersAfterAComma) {
  EXPECT_EQ(removeOID("2.5.4.46=#130161,CN=x"), "2.5.4.46=#130161,CN=x");
  EXPECT_EQ(removeOID(" CN=x,2.5.4.46=#13087a47563261574e6c "), "CN=x");
  EXPECT_EQ(removeOID("CN=x,2.5.4.46=#1301ab,O=y,2.5.4.46=#1301cd"), "CN=x,O=y");
}

// Each body stops at a different check: the first is not base64, AAAA decodes to 00 00 00 and
// lacks the tag 30, and MIIB decodes to 30 82 01, which announces two length octets but holds one.
TEST(GenerateDCIThumbprint, RefusesWhatIsNotACertificateBody) {
  for (const char* body : {"not base64!", "AAAA", "MIIB"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(generateDCIThumbprint(body));
  }
}

}  // namespace
}  // namespace trel::discover

/*
 * Checks the certificates that TestCA writes by reading the PEM files back from disk and asking
 * OpenSSL about them. The fixture gives each test a fresh folder and a fresh root, which SetUp
 * loads. A test then issues a certificate and passes its files to issued(), which checks the
 * properties common to issued certificates and hands back the parsed one for closer checks. Chains
 * are judged by verifies(), which trusts that root alone.
 */
#include "testkit/test_ca.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "base/openssl.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_certificates.hpp"

namespace trel::testkit {
namespace {

base::X509Ptr readCert(const std::string& path) {
  // unique_ptr does not call its deleter on null, so a failed fopen does not reach fclose. A null
  // result covers both a missing file and one that holds no readable certificate.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "r"), &std::fclose);
  if (f == nullptr) return nullptr;
  return base::X509Ptr(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
}

base::PkeyPtr readKey(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "r"), &std::fclose);
  if (f == nullptr) return nullptr;
  return base::PkeyPtr(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
}

// The buffer starts zeroed, so a subject without a common name gives an empty string. Names over
// 255 bytes are cut.
std::string commonName(X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

// Whether `cert` chains to `root` for `purpose` (X509_PURPOSE_SSL_SERVER or _CLIENT).
bool verifies(X509* root, X509* cert, int purpose) {
  // The store loads no system roots, so the answer depends on `root` alone. It takes its own
  // reference, and the caller keeps ownership.
  base::X509StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), root);
  base::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  // The null list means no intermediates: the certificate must be issued directly by the root.
  X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr);
  // Without a purpose the extended key usage would not be checked, and a client certificate would
  // pass as a server's.
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  return X509_verify_cert(ctx.get()) == 1;
}

class TestCATest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so the tests use root_ without checking it
    // again.
    root_ = readCert(ca_.CertFile());
    ASSERT_NE(root_, nullptr);
  }

  // The certificate of `files`, after checking what every issued certificate shares: its key is
  // the P-256 key beside it, and it cannot act as a CA.
  base::X509Ptr issued(const IssuedFiles& files) {
    base::X509Ptr cert = readCert(files.certFile);
    base::PkeyPtr key = readKey(files.keyFile);
    // ASSERT needs a function returning void, so failures are recorded here and the null result
    // lets the caller stop.
    EXPECT_NE(cert, nullptr);
    EXPECT_NE(key, nullptr);
    if (cert == nullptr || key == nullptr) return nullptr;
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 256);
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    return cert;
  }

  // Declaration order matters: the folder must exist before TestCA writes its root there, and it
  // is destroyed after the CA.
  TempDir dir_;
  TestCA ca_{dir_.Root()};
  base::X509Ptr root_;
};

TEST_F(TestCATest, RootIsACertificateAuthority) {
  EXPECT_EQ(ca_.CertFile(), dir_.Path("ca.pem"));
  EXPECT_EQ(commonName(root_.get()), "trel test CA");
  // Exactly 1 means basic constraints state CA:TRUE; other nonzero results stand for weaker signs
  // of a CA.
  EXPECT_EQ(X509_check_ca(root_.get()), 1);
  EXPECT_EQ(X509_check_issued(root_.get(), root_.get()), X509_V_OK);
  EXPECT_NE(X509_get0_subject_key_id(root_.get()), nullptr);
}

TEST_F(TestCATest, ServerCertificateServesLoopbackOnly) {
  IssuedFiles files = ca_.IssueServer("web");
  EXPECT_EQ(files.certFile, dir_.Path("web.pem"));
  EXPECT_EQ(files.keyFile, dir_.Path("web.key"));
  base::X509Ptr cert = issued(files);
  ASSERT_NE(cert, nullptr);
  EXPECT_TRUE(verifies(root_.get(), cert.get(), X509_PURPOSE_SSL_SERVER));
  EXPECT_FALSE(verifies(root_.get(), cert.get(), X509_PURPOSE_SSL_CLIENT));
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  // Compared with "not 1" because a mismatch gives 0 and an error gives a negative value.
  EXPECT_NE(X509_check_ip_asc(cert.get(), "127.0.0.2", 0), 1);
  EXPECT_NE(X509_check_host(cert.get(), "example.com", 0, 0, nullptr), 1);
  EXPECT_EQ(ca_.IssueServer().certFile, dir_.Path("server.pem"));
}

TEST_F(TestCATest, ClientCertificateCarriesItsNameAndOnlyClientUse) {
  IssuedFiles files = ca_.IssueClient("site-7");
  EXPECT_EQ(files.certFile, dir_.Path("site-7.pem"));
  EXPECT_EQ(files.keyFile, dir_.Path("site-7.key"));
  base::X509Ptr cert = issued(files);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(commonName(cert.get()), "site-7");
  EXPECT_TRUE(verifies(root_.get(), cert.get(), X509_PURPOSE_SSL_CLIENT));
  EXPECT_FALSE(verifies(root_.get(), cert.get(), X509_PURPOSE_SSL_SERVER));
}

TEST_F(TestCATest, EveryCertificateHasItsOwnSerialAndKey) {
  base::X509Ptr a = issued(ca_.IssueClient("a"));
  base::X509Ptr b = issued(ca_.IssueClient("b"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::set<long> serials = {ASN1_INTEGER_get(X509_get0_serialNumber(root_.get())),
                                  ASN1_INTEGER_get(X509_get0_serialNumber(a.get())),
                                  ASN1_INTEGER_get(X509_get0_serialNumber(b.get()))};
  // Three distinct values prove that neither client shares a serial with the other or with the
  // root.
  EXPECT_EQ(serials.size(), 3u);
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(a.get()), X509_get0_pubkey(b.get())), 1);
  // Each names the root as its issuer by key, so that chains build without guessing.
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(a.get()),
                                  X509_get0_subject_key_id(root_.get())),
            0);
}

}  // namespace
}  // namespace trel::testkit

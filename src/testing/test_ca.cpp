/*
 * Creates a short-lived certificate authority with OpenSSL for tests that need TLS peers. The
 * constructor makes a self-signed P-256 root and writes its certificate to ca.pem; issue then
 * signs server or client certificates with that root and writes each as a .pem and .key pair. The
 * root key is held in memory and not written out, so certificates chain to ca.pem only when issued
 * by the same object. Failed checks throw std::runtime_error.
 */
#include "testing/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace trel::testing {

namespace {

struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// `issuer` and `cert` give OpenSSL the context for values computed from keys: "hash" reads the
// public key of `cert`, and "keyid" reads the subject key identifier of `issuer`. Both must be in
// place before the call. X509_add_ext stores a copy, so `ext` is still freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Deleter> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

Cert newCert(EVP_PKEY* subjectKey, const std::string& commonName, long serial) {
  Cert cert(X509_new());
  // Versions are numbered from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates small clock differences; the end is 7 days, or 604800
  // seconds, from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_pubkey(cert.get(), subjectKey);
  return cert;
}

// Writes the certificate when `cert` is given, else the private key, without encryption, so it
// loads with no passphrase. The directory must exist, since fopen does not create it; an existing
// file is replaced.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<FILE, Deleter> f(std::fopen(path.c_str(), "w"));
  check(f != nullptr, "open output file");
  bool ok = cert != nullptr
                ? PEM_write_X509(f.get(), cert) == 1
                : PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  check(ok, "write PEM");
}

}  // namespace

struct TestCA::Keys {
  Key key;
  Cert cert;
};

// caFile_ is built from dir_ because `dir` has been moved from by then, so the class must declare
// dir_ before caFile_.
TestCA::TestCA(std::string dir)
    : dir_(std::move(dir)), caFile_(dir_ + "/ca.pem"), keys_(std::make_unique<Keys>()) {
  keys_->key = newKey();
  keys_->cert = newCert(keys_->key.get(), "trel test CA", serial_++);
  // Issuer and subject are the same name, which makes this the self-signed root.
  X509_set_issuer_name(keys_->cert.get(), X509_get_subject_name(keys_->cert.get()));
  addExtension(keys_->cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(keys_->cert.get(), keys_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(keys_->cert.get(), keys_->cert.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the name, key and extensions set above; a
  // later change would invalidate it.
  check(X509_sign(keys_->cert.get(), keys_->key.get(), EVP_sha256()) > 0, "sign root");
  writePem(caFile_, keys_->cert.get(), nullptr);
}

// Defined here, where Keys is a complete type, as destroying the unique_ptr to it requires.
TestCA::~TestCA() = default;

IssuedFiles TestCA::IssueServer(const std::string& name) { return issue(name, "127.0.0.1", true); }

IssuedFiles TestCA::IssueClient(const std::string& commonName) {
  return issue(commonName, commonName, false);
}

// `name` only forms the file names, while `commonName` goes into the certificate. Issuing the same
// name twice overwrites the earlier pair, though the serial number still advances.
IssuedFiles TestCA::issue(const std::string& name, const std::string& commonName, bool server) {
  Key key = newKey();
  Cert cert = newCert(key.get(), commonName, serial_++);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
  addExtension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), keys_->cert.get(), NID_ext_key_usage,
               server ? "serverAuth" : "clientAuth");
  addExtension(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid");
  // Clients match the host against these entries, so a server is reachable by either loopback
  // address or as localhost. "IP:::1" is the tag "IP:" followed by the address ::1.
  if (server)
    addExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name,
                 "IP:127.0.0.1,IP:::1,DNS:localhost");
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "sign");
  IssuedFiles files{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
  writePem(files.certFile, cert.get(), nullptr);
  writePem(files.keyFile, nullptr, key.get());
  return files;
}

}  // namespace trel::testing

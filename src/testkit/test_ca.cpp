/*
 * Keeps a root key and certificate in memory and uses them to sign leaf certificates, writing each
 * result as PEM files into one folder. The constructor makes the self-issued root; issue then
 * serves both public calls and differs only in names and key usage. Failures of key generation,
 * signing or writing throw std::runtime_error.
 */
#include "testkit/test_ca.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "testkit/test_certificates.hpp"

namespace trel::testkit {

namespace {

// Seven days, counted from the moment of issue, for the root and the leaves alike.
constexpr std::chrono::hours kValidity{7 * 24};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  check(static_cast<bool>(out), "open output file");
  out << text;
  // Closing flushes the buffer, so a failed write shows in the check that follows.
  out.close();
  check(static_cast<bool>(out), "write PEM");
}

}  // namespace

struct TestCA::Keys {
  base::PkeyPtr key;
  base::X509Ptr cert;
};

TestCA::TestCA(std::string dir)
    : dir_(std::move(dir)), caFile_(dir_ + "/ca.pem"), keys_(std::make_unique<Keys>()) {
  keys_->key = GenerateTestKey(KeyKind::kP256);
  check(keys_->key != nullptr, "key generation");
  CertificateFields fields;
  fields.commonNames = {"trel test CA"};
  fields.subjectKey = keys_->key.get();
  fields.isCa = true;
  fields.keyIdentifiers = true;
  fields.notAfter = kValidity;
  // Counts up with every certificate, the root taking 1 and the first leaf 2, since serials must
  // be unique per issuer.
  fields.serial = serial_++;
  // Without an issuer argument the certificate is self-issued, here signed with its own key.
  keys_->cert = IssueTestCertificate(fields, keys_->key.get());
  check(keys_->cert != nullptr, "sign root");
  writeFile(caFile_, CertificatePem(keys_->cert.get()));
}

// Defined here because the unique_ptr needs the complete type Keys to delete it.
TestCA::~TestCA() = default;

IssuedFiles TestCA::IssueServer(const std::string& name, const std::string& host) {
  // The name is used for the files alone; the subject is CN=127.0.0.1. Issuing under a name again
  // overwrites its files.
  return issue(name, "127.0.0.1", true, host);
}

IssuedFiles TestCA::IssueClient(const std::string& commonName) {
  return issue(commonName, commonName, false);
}

IssuedFiles TestCA::issue(const std::string& name, const std::string& commonName, bool server,
                          const std::string& host) {
  base::PkeyPtr key = GenerateTestKey(KeyKind::kP256);
  check(key != nullptr, "key generation");
  CertificateFields fields;
  fields.commonNames = {commonName};
  fields.subjectKey = key.get();
  fields.statesNotCa = true;
  fields.extendedKeyUsage = server ? "serverAuth" : "clientAuth";
  if (server) fields.altNames = "IP:127.0.0.1,IP:::1,DNS:localhost";
  if (server && !host.empty()) {
    const bool ip = host.find_first_not_of("0123456789.:abcdefABCDEF") == std::string::npos &&
                    host.find_first_of(".:") != std::string::npos;
    fields.altNames += (ip ? ",IP:" : ",DNS:") + host;
  }
  fields.keyIdentifiers = true;
  fields.notAfter = kValidity;
  fields.serial = serial_++;
  base::X509Ptr cert = IssueTestCertificate(fields, keys_->key.get(), keys_->cert.get());
  check(cert != nullptr, "sign");
  IssuedFiles files{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
  writeFile(files.certFile, CertificatePem(cert.get()));
  writeFile(files.keyFile, PrivateKeyPem(key.get()));
  return files;
}

}  // namespace trel::testkit

/*
 * Opens and parses both files anew on each call, so replaced files take effect at the next
 * handshake.
 */
#include "testkit/file_certificate.hpp"

#include <openssl/pem.h>

#include <cstdio>
#include <memory>

namespace trel::testkit {

namespace {
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;
}  // namespace

base::Result<helpers::http::ClientCertificate> FileCertificate::GetClientCertificate(
    const base::Context&, SSL*) {
  // Counted before anything can fail, so Calls() includes handshakes that got no certificate.
  calls_++;
  if (files_.certFile.empty()) return base::Fail(base::Error::New("no certificate yet"));
  File cert(std::fopen(files_.certFile.c_str(), "r"));
  File key(std::fopen(files_.keyFile.c_str(), "r"));
  if (!cert || !key) return base::Fail(base::Error::New("cannot open the client certificate"));
  helpers::http::ClientCertificate out{
      base::X509Ptr(PEM_read_X509(cert.get(), nullptr, nullptr, nullptr)),
      base::PkeyPtr(PEM_read_PrivateKey(key.get(), nullptr, nullptr, nullptr))};
  // The PEM readers return null on failure, so content that does not parse ends here, without
  // saying which file it was.
  if (!out.certificate || !out.key)
    return base::Fail(base::Error::New("unreadable client certificate"));
  return out;
}

}  // namespace trel::testkit

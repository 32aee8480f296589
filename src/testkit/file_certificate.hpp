// A client-certificate provider for tests: presents the PEM certificate and key of two files
// at every handshake, and counts the handshakes that asked.
#pragma once

#include <atomic>
#include <string>

#include "helpers/http/client.hpp"
#include "testkit/test_ca.hpp"

namespace trel::testkit {

class FileCertificate : public helpers::http::CertificateProvider {
 public:
  // Empty file names: the provider fails with "no certificate yet".
  explicit FileCertificate(IssuedFiles files) : files_(std::move(files)) {}
  base::Result<helpers::http::ClientCertificate> GetClientCertificate(const base::Context& ctx,
                                                                      SSL* ssl) override;
  int Calls() const { return calls_.load(); }

 private:
  IssuedFiles files_;
  std::atomic<int> calls_{0};
};

}  // namespace trel::testkit

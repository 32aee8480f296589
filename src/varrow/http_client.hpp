// The mutual-TLS HTTP client of the agents: every TLS handshake presents a certificate for the
// agent's key, renewed from the certificate authority when it is missing or about to expire.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "helpers/http/client.hpp"
#include "varrow/certificate.hpp"
#include "varrow/keys.hpp"

namespace trel::varrow {

// A certificate with less time left than this is renewed at the next handshake.
constexpr auto kRenewBefore = std::chrono::minutes(10);

// Keeps the current client certificate of one HTTP client. Holds no lock: two handshakes that both
// find it due both request one, and the later store wins (both are valid).
class certRefresher : public helpers::http::CertificateProvider {
 public:
  certRefresher(std::string url, PrivateKey privkey)
      : url_(std::move(url)), privkey_(std::move(privkey)) {}

  // The certificate for a handshake on `ssl` (null outside a handshake), renewed first when due.
  // Fails with RequestCertificate's error, or when the certificate does not satisfy the server's
  // request (acceptable authorities, signature algorithms).
  base::Result<helpers::http::ClientCertificate> getClientCertificate(const base::Context& ctx,
                                                                      SSL* ssl);
  base::Result<helpers::http::ClientCertificate> GetClientCertificate(const base::Context& ctx,
                                                                      SSL* ssl) override {
    return getClientCertificate(ctx, ssl);
  }

  // The certificate held now; null before the first one arrived.
  std::shared_ptr<const Certificate> Current() const { return cert_.load(); }

 private:
  base::Result<std::shared_ptr<const Certificate>> current(const base::Context& ctx);

  std::string url_;
  PrivateKey privkey_;
  std::atomic<std::shared_ptr<const Certificate>> cert_;
};

// A client whose handshakes present certificates of `caUrl` for `key`; the first certificate is
// obtained before it returns (its error is returned as is). `rootsFile` is a PEM file of trusted
// roots, "" for the system's. Keep-alive connections are pooled, TLS sessions are not resumed
// (so that every new connection really asks for a certificate) and there is no overall time-out.
base::Result<std::shared_ptr<const helpers::http::Client>> HTTPClient(
    const std::string& caUrl, const PrivateKey& key, const std::string& rootsFile = "");

}  // namespace trel::varrow

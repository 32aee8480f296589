/*
 * Supplies client certificates to TLS handshakes and renews them on demand. HTTPClient builds one
 * refresher, obtains a first certificate through it and then gives the same object to the HTTP
 * client, which asks it again at handshakes. There, current() returns the held certificate or
 * replaces a due one, and the result is tested against what the server asked for before it is
 * presented.
 */
#include "varrow/http_client.hpp"

#include <openssl/obj_mac.h>

#include "varrow/ca_client.hpp"
#include "varrow/library.hpp"

namespace trel::varrow {
namespace {

namespace http = helpers::http;

bool due(const std::shared_ptr<const Certificate>& cert) {
  // The null test must come first. With 9 minutes left a certificate is due, with exactly 10 it is
  // not, and an expired one has negative time left and so is due.
  return cert == nullptr || cert->x509.NotAfter() - std::chrono::system_clock::now() < kRenewBefore;
}

// The server's acceptable authorities, when it named any, must include our issuer.
bool acceptableIssuer(SSL* ssl, X509* cert) {
  const STACK_OF(X509_NAME)* cas = SSL_get0_peer_CA_list(ssl);
  if (cas == nullptr || sk_X509_NAME_num(cas) == 0) return true;
  for (int i = 0; i < sk_X509_NAME_num(cas); i++) {
    if (X509_NAME_cmp(sk_X509_NAME_value(cas, i), X509_get_issuer_name(cert)) == 0) return true;
  }
  return false;
}

// The server's signature algorithms, when it listed any, must include one for an ECDSA key.
bool acceptableSignature(SSL* ssl) {
  // Index -1 asks OpenSSL for the number of entries alone.
  int count = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (count <= 0) return true;
  for (int i = 0; i < count; i++) {
    int sign = 0;
    SSL_get_sigalgs(ssl, i, &sign, nullptr, nullptr, nullptr, nullptr);
    if (sign == EVP_PKEY_EC) return true;
  }
  return false;
}

base::Status satisfiesRequest(SSL* ssl, X509* cert) {
  // Tested first, so a server that accepts neither the algorithm nor the issuer yields this error.
  if (!acceptableSignature(ssl)) {
    return base::Fail(base::Error::New(
        "tls: peer doesn't support any of the certificate's signature algorithms"));
  }
  if (!acceptableIssuer(ssl, cert))
    return base::Fail(base::Error::New("tls: chain is not signed by an acceptable CA"));
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<const Certificate>> certRefresher::current(const base::Context& ctx) {
  std::shared_ptr<const Certificate> cert = cert_.load();
  if (!due(cert)) return cert;
  Logger().Debug("refreshing client certificate");
  // A failure returns here with cert_ unchanged, so the next call tries again.
  TREL_TRY_ASSIGN(auto fresh, RequestCertificate(ctx, url_, privkey_));
  cert = std::make_shared<const Certificate>(std::move(fresh));
  // The object is complete before it is published, so a concurrent reader gets the old or the new
  // certificate whole.
  cert_.store(cert);
  Logger().Info("got new client certificate", {{"namespace", cert->Namespace}, {"uuid", cert->ID}});
  return cert;
}

base::Result<http::ClientCertificate> certRefresher::getClientCertificate(const base::Context& ctx,
                                                                          SSL* ssl) {
  TREL_TRY_ASSIGN(auto cert, current(ctx));
  X509* leaf = cert->x509.Native();
  // Outside a handshake there is no server request to satisfy.
  if (ssl != nullptr) {
    TREL_TRY(satisfiesRequest(ssl, leaf));
  }
  return http::ClientCertificate{base::ShareCertificate(leaf), base::ShareKey(privkey_.Native())};
}

base::Result<std::shared_ptr<const http::Client>> HTTPClient(const std::string& caUrl,
                                                             const PrivateKey& key,
                                                             const std::string& rootsFile) {
  auto refresher = std::make_shared<certRefresher>(caUrl, key);
  // Fetching now makes a refusal or an unreachable authority show at construction and not at the
  // first request.
  if (auto first = refresher->getClientCertificate(base::Context::Background(), nullptr); !first) {
    return base::Fail(first.error());
  }
  http::ClientOptions options;
  options.caFile = rootsFile;
  options.certificates = refresher;
  options.sessionReuse = http::TlsSessionReuse::kOff;
  return http::NewClient(options);
}

}  // namespace trel::varrow

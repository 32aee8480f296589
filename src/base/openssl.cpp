/*
 * Takes extra references on shared OpenSSL handles and turns the calling thread's error queue into
 * one Error.
 */
#include "base/openssl.hpp"

#include <openssl/err.h>

#include <string>

namespace trel::base {

PkeyPtr ShareKey(EVP_PKEY* key) {
  // Without the extra reference, two owners would free the same key.
  if (key != nullptr) EVP_PKEY_up_ref(key);
  return PkeyPtr(key);
}

X509Ptr ShareCertificate(X509* cert) {
  if (cert != nullptr) X509_up_ref(cert);
  return X509Ptr(cert);
}

Error OpensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(what));
  const char* reason = ERR_reason_error_string(code);
  return Error::New(fmt::format("{}: {}", what, reason != nullptr ? reason : "unknown error"));
}

}  // namespace trel::base

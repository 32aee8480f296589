// Issued client certificates and the rules they must satisfy before the agent presents them.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "varrow/keys.hpp"
#include "base/openssl.hpp"

namespace trel::varrow {

extern const base::Error ErrCertificateInvalid;         // "varrow: certificate invalid"
extern const base::Error ErrCertificateRequestInvalid;  // "varrow: certificate request invalid"
extern const base::Error ErrCertificateRequestDenied;   // "varrow: certificate request denied"
extern const base::Error ErrCertificateRequestAborted;  // "varrow: certificate request aborted"

// A parsed X.509 certificate (shared, immutable); every part is readable through Native().
class X509Certificate {
 public:
  X509Certificate() = default;
  explicit X509Certificate(X509* cert) : cert_(base::ShareCertificate(cert)) {}
  X509Certificate(const X509Certificate& o) : cert_(base::ShareCertificate(o.cert_.get())) {}
  X509Certificate& operator=(const X509Certificate& o);
  X509Certificate(X509Certificate&&) noexcept = default;
  X509Certificate& operator=(X509Certificate&&) noexcept = default;

  // Parses one DER certificate; the parser's error on failure.
  static base::Result<X509Certificate> Parse(std::string_view der);

  X509* Native() const { return cert_.get(); }
  std::string Raw() const;  // DER
  std::chrono::system_clock::time_point NotAfter() const;
  // The subject's values of one attribute (NID_organizationName, NID_commonName), in order.
  std::vector<std::string> SubjectValues(int nid) const;

 private:
  base::X509Ptr cert_;
};

// A validated client certificate; made only by NewCertificate.
struct Certificate {
  X509Certificate x509;
  base::Uuid ID;         // the identity of the key it was issued to
  base::Uuid Namespace;  // the subject's organisation
  varrow::PublicKey PublicKey;
};

// Parses one DER certificate and validates it with NewCertificate; a parse failure is returned as
// the parser gave it.
base::Result<Certificate> ParseCertificate(std::string_view der);

// Checks, in order: CA constraints, ECDSA-SHA256 signature (else ErrCertificateRequestInvalid),
// one organisation that is a non-nil UUID, an ECDSA subject key, a common name equal to the
// identity of that key and namespace. Every other failure wraps ErrCertificateInvalid.
base::Result<Certificate> NewCertificate(const X509Certificate& cert);

// How the system names a certificate's signature algorithm ("ECDSA-SHA256", "SHA256-RSA").
std::string SignatureAlgorithmName(const X509Certificate& cert);

}  // namespace trel::varrow

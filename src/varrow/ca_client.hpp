// The two calls of the certificate authority protocol: the namespace it announces and the
// certificate it issues for a PKCS #10 request.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "varrow/certificate.hpp"
#include "varrow/keys.hpp"

namespace trel::varrow {

// GET `caUrl` + "/namespace": the first token of the body as a UUID. Fails with the nil UUID and
// "varrow: error creating request: <cause>", "varrow: error sending request: <cause>", "varrow:
// unexpected response status: <status line>", "varrow: error reading response body: <cause>" or
// "varrow: error parsing namespace: <cause>".
base::Result<base::Uuid> GetNamespace(const base::Context& ctx, const std::string& caUrl);

enum class SignatureAlgorithm { kECDSAWithSHA256 };

// What a certificate request asks for: nothing but a subject and the signature algorithm.
struct CertificateRequest {
  std::string commonName;
  std::vector<std::string> organization;
  SignatureAlgorithm signatureAlgorithm = SignatureAlgorithm::kECDSAWithSHA256;
};

// CN = the identity of `key` in `space`, O = `space`, ECDSA with SHA-256.
CertificateRequest CertificateRequestTemplate(const PrivateKey& key, const base::Uuid& space);

// The DER PKCS #10 request of `tmpl` for `key`, signed with it.
base::Result<std::string> CreateCertificateRequest(const CertificateRequest& tmpl,
                                                   const PrivateKey& key);

// Asks the CA at `caUrl` to certify `key` (namespace, then POST /issue). Errors: "varrow: error
// getting namespace: <cause>", "varrow: error creating certificate request: <cause>", "varrow:
// error creating request: <cause>", "varrow: error sending request: <cause>", "varrow: error
// parsing certificate: <cause>", "<sentinel>, response: <body>" around ErrCertificateRequestInvalid
// (400), ErrCertificateRequestDenied (403) or ErrCertificateRequestAborted (503), else "varrow:
// unexpected response status: <status line>, body: <body>". Counts every certificate it returns in
// the namespace's issue counter.
base::Result<Certificate> RequestCertificate(const base::Context& ctx, const std::string& caUrl,
                                             const PrivateKey& key);

}  // namespace trel::varrow

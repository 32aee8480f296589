// Keys and X.509 certificates made to order for tests: any subject, key, digest, CA flags and
// validity, signed by a chosen issuer.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/openssl.hpp"

namespace trel::testkit {

enum class KeyKind { kP256, kP384, kRsa2048, kEd25519 };
base::PkeyPtr GenerateTestKey(KeyKind kind);

struct CertificateFields {
  std::vector<std::string> commonNames;    // in order; usually one
  std::vector<std::string> organizations;  // in order
  EVP_PKEY* subjectKey = nullptr;          // the key certified (its public half)
  const EVP_MD* digest = nullptr;          // null: SHA-256 (null is required for Ed25519 issuers)
  bool sha256 = true;                      // false with digest null: no digest (Ed25519)
  bool isCa = false;                       // basic constraints CA:TRUE
  bool canSignCertificates = true;         // key usage keyCertSign (with isCa)
  // Without isCa: basic constraints CA:FALSE (critical) stated instead of left out.
  bool statesNotCa = false;
  // Without isCa: the extended key usage, in OpenSSL's notation.
  std::string extendedKeyUsage = "clientAuth,serverAuth";
  // Subject alternative names in OpenSSL's notation ("IP:127.0.0.1,DNS:localhost"); empty: none.
  std::string altNames;
  // With isCa: a subject key identifier; without: an authority key identifier naming the
  // issuer's (which then needs one), so that chains build by key.
  bool keyIdentifiers = false;
  std::chrono::seconds notBefore = std::chrono::hours(-1);  // from now
  std::chrono::seconds notAfter = std::chrono::hours(24);   // from now
  long serial = 1;
};

// A certificate of `fields` signed by `issuerKey`; `issuer` null means self-issued.
base::X509Ptr IssueTestCertificate(const CertificateFields& fields, EVP_PKEY* issuerKey,
                              X509* issuer = nullptr);

std::string CertificateDer(X509* cert);
std::string CertificatePem(X509* cert);
std::string PrivateKeyPem(EVP_PKEY* key);  // PKCS #8 "PRIVATE KEY"

}  // namespace trel::testkit

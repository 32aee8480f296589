/*
 * Makes test keys and signed X.509 certificates with OpenSSL and turns them into DER or PEM text.
 * IssueTestCertificate fills in the key, names and validity first, then adds the extensions, some
 * of which are computed from those fields, and signs last because the signature covers all of it.
 * A refused extension or a failed signature aborts the process through misuse(). No state is kept
 * between calls.
 */
#include "testkit/test_certificates.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace trel::testkit {
namespace {

using base::BioPtr;

// Fields that OpenSSL refuses are a fault of the test that asked for them.
[[noreturn]] void misuse(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied before the caller frees the
  // BIO.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates that computed values need: "hash" reads the subject's
  // public key, "keyid" the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  base::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (ext == nullptr) misuse(std::string("test certificate: bad extension ") + value);
  // X509_add_ext stores a copy, so `ext` still frees its own object; -1 appends.
  X509_add_ext(cert, ext.get(), -1);
}

void addNames(X509_NAME* name, int nid, const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    // Position -1 with set 0 appends a separate name component for each value, which keeps their
    // order.
    X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(v.data()),
                               static_cast<int>(v.size()), -1, 0);
  }
}

}  // namespace

base::PkeyPtr GenerateTestKey(KeyKind kind) {
  switch (kind) {
    case KeyKind::kP256:
      return base::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    case KeyKind::kP384:
      return base::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    case KeyKind::kRsa2048:
      // The function is variadic and reads the bit count as size_t, so a plain int would be passed
      // with the wrong type.
      return base::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    case KeyKind::kEd25519:
      return base::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  }
  return nullptr;
}

base::X509Ptr IssueTestCertificate(const CertificateFields& fields, EVP_PKEY* issuerKey, X509* issuer) {
  base::X509Ptr cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), fields.serial);
  // Offsets are seconds from now: the defaults of -1 and 24 hours become -3600 and 86400.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(fields.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(fields.notAfter.count()));
  X509_set_pubkey(cert.get(), fields.subjectKey);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  addNames(subject, NID_organizationName, fields.organizations);
  addNames(subject, NID_commonName, fields.commonNames);
  // The issuer name is copied here, so for a self-issued certificate the subject must already be
  // complete.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (fields.isCa) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(
        cert.get(), signer, NID_key_usage,
        fields.canSignCertificates ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    if (fields.keyIdentifiers) addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    if (fields.statesNotCa)
      addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, fields.extendedKeyUsage.c_str());
    if (fields.keyIdentifiers)
      addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  if (!fields.altNames.empty())
    addExtension(cert.get(), signer, NID_subject_alt_name, fields.altNames.c_str());
  // An explicit digest wins. Ed25519 hashes internally and needs null here, which takes both a
  // null digest and sha256 false.
  const EVP_MD* md =
      fields.digest != nullptr ? fields.digest : (fields.sha256 ? EVP_sha256() : nullptr);
  if (X509_sign(cert.get(), issuerKey, md) <= 0) misuse("test certificate: signing failed");
  return cert;
}

std::string CertificateDer(X509* cert) {
  unsigned char* raw = nullptr;
  // With a null pointer i2d_X509 allocates the buffer itself; `owned` frees it after the copy is
  // made.
  int len = i2d_X509(cert, &raw);
  base::OpensslBytes owned(raw);
  return std::string(reinterpret_cast<const char*>(raw), static_cast<size_t>(len));
}

std::string CertificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bioText(bio.get());
}

std::string PrivateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher leaves the key unencrypted, so it can be read without a passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

}  // namespace trel::testkit

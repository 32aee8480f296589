/*
 * Decides whether a DER certificate may serve as a client's identity. ParseCertificate decodes the
 * bytes and hands the result to NewCertificate, which runs its checks in a fixed order and stops
 * at the first failure. The organisation supplies a namespace and the subject key supplies
 * coordinates; together they give an identity that the common name has to repeat. Failures of
 * these checks carry one of the sentinels defined first, so base::Is can tell them apart, while
 * decoding errors carry none.
 */
#include "varrow/certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace trel::varrow {

const base::Error ErrCertificateInvalid = base::Error::New("varrow: certificate invalid");
const base::Error ErrCertificateRequestInvalid =
    base::Error::New("varrow: certificate request invalid");
const base::Error ErrCertificateRequestDenied =
    base::Error::New("varrow: certificate request denied");
const base::Error ErrCertificateRequestAborted =
    base::Error::New("varrow: certificate request aborted");

X509Certificate& X509Certificate::operator=(const X509Certificate& o) {
  if (this != &o) cert_ = base::ShareCertificate(o.cert_.get());
  return *this;
}

base::Result<X509Certificate> X509Certificate::Parse(std::string_view der) {
  const unsigned char* data = base::DerData(der);
  // d2i_X509 moves data past the bytes it consumed, which the trailing-data test relies on.
  base::X509Ptr cert(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
  if (cert == nullptr) {
    // OpenSSL's error queue belongs to the thread, so a failure handled here is cleared before a
    // later, unrelated call can report it.
    ERR_clear_error();
    return base::Fail(base::Error::New("x509: malformed certificate"));
  }
  // The decoder stops at the end of the first structure and accepts what follows. With a 600-byte
  // certificate in a 601-byte input, data ends at offset 600 and the input is refused.
  if (data != base::DerData(der) + der.size()) {
    return base::Fail(base::Error::New("x509: trailing data"));
  }
  return X509Certificate(cert.get());
}

std::string X509Certificate::Raw() const {
  // A null output pointer makes i2d_X509 allocate the buffer, which then has to be released
  // through OpenSSL.
  unsigned char* raw = nullptr;
  int len = i2d_X509(cert_.get(), &raw);
  if (len <= 0) return {};
  base::OpensslBytes owned(raw);
  return std::string(reinterpret_cast<const char*>(raw), static_cast<size_t>(len));
}

std::chrono::system_clock::time_point X509Certificate::NotAfter() const {
  struct tm tm {};
  ASN1_TIME_to_tm(X509_get0_notAfter(cert_.get()), &tm);
  // ASN1_TIME_to_tm yields UTC fields, so timegm is needed; mktime would shift the expiry by the
  // local zone's offset.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::vector<std::string> X509Certificate::SubjectValues(int nid) const {
  std::vector<std::string> out;
  const X509_NAME* name = X509_get_subject_name(cert_.get());
  // The search begins after the index it is given: -1 starts at the first entry, passing i
  // continues behind the last match, and a negative result ends the loop.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len < 0) continue;
    base::OpensslBytes owned(utf8);
    out.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
  }
  return out;
}

// NewCertificate uses the name in its error text and decides on the NID itself, so a changed
// spelling alters messages, not which certificates pass.
std::string SignatureAlgorithmName(const X509Certificate& cert) {
  int nid = X509_get_signature_nid(cert.Native());
  switch (nid) {
    case NID_ecdsa_with_SHA1:
      return "ECDSA-SHA1";
    case NID_ecdsa_with_SHA256:
      return "ECDSA-SHA256";
    case NID_ecdsa_with_SHA384:
      return "ECDSA-SHA384";
    case NID_ecdsa_with_SHA512:
      return "ECDSA-SHA512";
    case NID_md5WithRSAEncryption:
      return "MD5-RSA";
    case NID_sha1WithRSAEncryption:
      return "SHA1-RSA";
    case NID_sha256WithRSAEncryption:
      return "SHA256-RSA";
    case NID_sha384WithRSAEncryption:
      return "SHA384-RSA";
    case NID_sha512WithRSAEncryption:
      return "SHA512-RSA";
    case NID_rsassaPss:
      return "SHA256-RSAPSS";
    case NID_dsa_with_SHA256:
      return "DSA-SHA256";
    case NID_ED25519:
      return "Ed25519";
    default:
      return OBJ_nid2sn(nid) != nullptr ? OBJ_nid2sn(nid) : "0";
  }
}

namespace {

// The sentinel goes in as an argument of Errorf, which keeps base::Is matching the result as well
// as supplying the prefix.
base::Error invalid(std::string_view why) {
  return base::Errorf("{}, {}", ErrCertificateInvalid, why);
}

base::Status checkCaConstraints(X509* cert) {
  uint32_t flags = X509_get_extension_flags(cert);
  if ((flags & EXFLAG_CA) == 0) return base::Ok();
  // OpenSSL sets the CA flag only from a basic-constraints extension, so the first test cannot
  // fail for a parsed certificate today; it guards the order of checks should that change.
  if ((flags & EXFLAG_BCONS) == 0) return base::Fail(invalid("basic constraints not valid"));
  // The flag has to be tested first: without a key-usage extension X509_get_key_usage returns all
  // bits set, and such a CA would seem able to sign.
  bool canSign = (flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & KU_KEY_CERT_SIGN) != 0;
  if (!canSign) return base::Fail(invalid("certificate is a CA but cannot sign"));
  return base::Ok();
}

base::Result<base::Uuid> identityNamespace(const X509Certificate& cert) {
  std::vector<std::string> orgs = cert.SubjectValues(NID_organizationName);
  // None and several are refused alike, because the identity is computed in exactly one namespace.
  if (orgs.size() != 1) return base::Fail(invalid("missing identity namespace"));
  auto space = base::Uuid::Parse(orgs[0]);
  if (!space)
    return base::Fail(base::Errorf("{}, invalid identity namespace {}: {}", ErrCertificateInvalid,
                                   orgs[0], space.error()));
  // PublicKey::UUID returns the nil UUID for a nil namespace, so without this test a nil common
  // name would match whatever the key.
  if (space->IsNil()) return base::Fail(invalid("nil identity namespace"));
  return *space;
}

base::Result<varrow::PublicKey> subjectKey(const X509Certificate& cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert.Native());
  if (key == nullptr) {
    ERR_clear_error();
    return base::Fail(
        base::Errorf("{}, invalid public key type: '{}'", ErrCertificateInvalid, "<nil>"));
  }
  // The identity hashes EC coordinates. Another key type has none, and two RSA keys of one size
  // would both hash the same run of zeros.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    return base::Fail(base::Errorf("{}, invalid public key type: '{}'", ErrCertificateInvalid,
                                   KeyTypeName(key, KeyHalf::kPublic)));
  }
  return varrow::PublicKey(key);
}

// Go's Subject.CommonName: the last common name of the subject, or empty.
std::string commonName(const X509Certificate& cert) {
  std::vector<std::string> names = cert.SubjectValues(NID_commonName);
  return names.empty() ? std::string() : names.back();
}

}  // namespace

base::Result<Certificate> NewCertificate(const X509Certificate& cert) {
  TREL_TRY(checkCaConstraints(cert.Native()));
  if (X509_get_signature_nid(cert.Native()) != NID_ecdsa_with_SHA256) {
    return base::Fail(base::Errorf("{}, unsupported signature algorithm '{}'",
                                   ErrCertificateRequestInvalid, SignatureAlgorithmName(cert)));
  }
  TREL_TRY_ASSIGN(auto space, identityNamespace(cert));
  TREL_TRY_ASSIGN(auto key, subjectKey(cert));
  // The expected identity is computed from the key and namespace, so both must have been accepted
  // before this point.
  base::Uuid id = key.UUID(space);
  std::string cn = commonName(cert);
  auto named = base::Uuid::Parse(cn);
  if (!named) {
    return base::Fail(base::Errorf("{}, invalid subj CN '{}', {}", ErrCertificateInvalid, cn,
                                   named.error().What()));
  }
  // A well-formed identity is not enough: one derived from a different key, or in a different
  // namespace, ends here.
  if (*named != id) return base::Fail(invalid("incorrect identity"));
  return Certificate{cert, id, space, key};
}

base::Result<Certificate> ParseCertificate(std::string_view der) {
  TREL_TRY_ASSIGN(auto cert, X509Certificate::Parse(der));
  return NewCertificate(cert);
}

}  // namespace trel::varrow

/*
 * Speaks the client side of the certificate authority protocol. RequestCertificate() drives the
 * sequence: it fetches the namespace, derives the subject from the key and that namespace, signs a
 * PKCS #10 request and posts it in DER form. Both HTTP calls go through send(), which words
 * transport errors alike, and issued() turns the final status into a certificate or an error. A
 * certificate is counted once it has parsed.
 */
#include "varrow/ca_client.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cctype>

#include "helpers/http/client.hpp"
#include "varrow/library.hpp"

namespace trel::varrow {
namespace {

namespace http = helpers::http;

// Go's io.EOF, as reading a token from an empty body reports it.
const base::Error errEOF = base::Error::New("EOF");

// The first run of non-blank characters after leading white space.
std::string firstToken(std::string_view body) {
  // The cast matters because std::isspace is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t start = 0;
  while (start < body.size() && blank(body[start])) start++;
  // If the body is empty or all blanks, `start` equals the size here and the result is an empty
  // string, which GetNamespace() reports as EOF.
  size_t end = start;
  while (end < body.size() && !blank(body[end])) end++;
  return std::string(body.substr(start, end - start));
}

// Sends `req` through the plain HTTPS client of the CA protocol (system roots, no client
// certificate, no overall time-out).
base::Result<http::Response> send(const base::Result<http::Request>& req) {
  // Taking the Result instead of a finished request lets callers pass http::NewRequest() straight
  // in and have its failure worded here.
  if (!req) return base::Fail(base::Errorf("varrow: error creating request: {}", req.error()));
  auto resp = http::DefaultClient()->Do(*req);
  if (!resp) return base::Fail(base::Errorf("varrow: error sending request: {}", resp.error()));
  return resp;
}

// Maps the answer to POST /issue. Success means exactly 200; another 2xx status such as 201 ends
// in the default branch as unexpected.
base::Result<Certificate> issued(const http::Response& resp, const base::Uuid& space) {
  switch (resp.status) {
    case 200: {
      auto cert = ParseCertificate(resp.body);
      if (!cert)
        return base::Fail(base::Errorf("varrow: error parsing certificate: {}", cert.error()));
      // Counted after parsing, so an answer of 200 with an unacceptable certificate leaves the
      // counter unchanged.
      CountIssuedCertificate(space);
      return cert;
    }
    case 400:
      // The sentinel itself is passed to Errorf, not just its text, so that callers can still
      // match it with base::Is.
      return base::Fail(base::Errorf("{}, response: {}", ErrCertificateRequestInvalid, resp.body));
    case 403:
      return base::Fail(base::Errorf("{}, response: {}", ErrCertificateRequestDenied, resp.body));
    case 503:
      return base::Fail(base::Errorf("{}, response: {}", ErrCertificateRequestAborted, resp.body));
    default:
      return base::Fail(base::Errorf("varrow: unexpected response status: {}, body: {}",
                                     resp.statusLine, resp.body));
  }
}

// Location -1 with set 0 appends the value as a new name component of its own, so the order of
// calls is the order in the encoded subject.
bool addSubjectEntry(X509_NAME* name, int nid, const std::string& value) {
  return X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// The switch has no default, which lets the compiler warn when an enumerator is added without a
// digest. The null return covers values outside the enumeration.
const EVP_MD* digestOf(SignatureAlgorithm algorithm) {
  switch (algorithm) {
    case SignatureAlgorithm::kECDSAWithSHA256:
      return EVP_sha256();
  }
  return nullptr;
}

}  // namespace

base::Result<base::Uuid> GetNamespace(const base::Context& ctx, const std::string& caUrl) {
  TREL_TRY_ASSIGN(auto resp, send(http::NewRequest(ctx, "GET", caUrl + "/namespace")));
  if (resp.status != 200) {
    return base::Fail(base::Errorf("varrow: unexpected response status: {}", resp.statusLine));
  }
  // Text after the first token is ignored: a body of "  <uuid>\n" and one of "<uuid> x" give the
  // same namespace.
  std::string token = firstToken(resp.body);
  if (token.empty())
    return base::Fail(base::Errorf("varrow: error reading response body: {}", errEOF));
  auto space = base::Uuid::Parse(token);
  if (!space) return base::Fail(base::Errorf("varrow: error parsing namespace: {}", space.error()));
  return *space;
}

// The common name depends on both the key and the namespace, so the same key asks for a different
// identity under another CA namespace.
CertificateRequest CertificateRequestTemplate(const PrivateKey& key, const base::Uuid& space) {
  return CertificateRequest{
      key.UUID(space).String(), {space.String()}, SignatureAlgorithm::kECDSAWithSHA256};
}

base::Result<std::string> CreateCertificateRequest(const CertificateRequest& tmpl,
                                                   const PrivateKey& key) {
  if (key.Empty()) return base::Fail(base::Error::New("varrow: no private key"));
  base::X509ReqPtr req(X509_REQ_new());
  if (req == nullptr) return base::Fail(base::OpensslError("x509: error creating request"));
  // This points into `req` and is edited in place; it is not freed separately.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // Version 0 is the encoding of PKCS #10 version 1. From here `built` short-circuits, so after a
  // failure no later step runs and signing never covers a half-filled request.
  bool built = X509_REQ_set_version(req.get(), 0) == 1;
  for (const std::string& org : tmpl.organization)
    built = built && addSubjectEntry(subject, NID_organizationName, org);
  // Signing comes last because the signature covers the subject and the public key. X509_REQ_sign
  // returns the signature's length, hence > 0 where the other calls are compared with 1.
  built = built && addSubjectEntry(subject, NID_commonName, tmpl.commonName) &&
          X509_REQ_set_pubkey(req.get(), key.Native()) == 1 &&
          X509_REQ_sign(req.get(), key.Native(), digestOf(tmpl.signatureAlgorithm)) > 0;
  if (!built) return base::Fail(base::OpensslError("x509: error signing request"));
  unsigned char* raw = nullptr;
  // With a null `raw`, OpenSSL allocates the buffer itself, and `owned` below takes it over so
  // that it is released after the copy into the string.
  int len = i2d_X509_REQ(req.get(), &raw);
  if (len <= 0) return base::Fail(base::OpensslError("x509: error encoding request"));
  base::OpensslBytes owned(raw);
  return std::string(reinterpret_cast<const char*>(raw), static_cast<size_t>(len));
}

base::Result<Certificate> RequestCertificate(const base::Context& ctx, const std::string& caUrl,
                                             const PrivateKey& key) {
  auto space = GetNamespace(ctx, caUrl);
  // The namespace comes first because the request's subject is built from it; on failure nothing
  // is posted.
  if (!space) return base::Fail(base::Errorf("varrow: error getting namespace: {}", space.error()));
  auto csr = CreateCertificateRequest(CertificateRequestTemplate(key, *space), key);
  if (!csr)
    return base::Fail(base::Errorf("varrow: error creating certificate request: {}", csr.error()));
  auto req = http::NewRequest(ctx, "POST", caUrl + "/issue", http::Body::Bytes(*csr));
  // Headers can be set only on a request that was created; a failed one passes on to send(), which
  // reports it.
  if (req) http::HeaderSet(req->header, "Content-Type", "application/octet-stream");
  TREL_TRY_ASSIGN(auto resp, send(req));
  return issued(resp, *space);
}

}  // namespace trel::varrow

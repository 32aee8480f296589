/*
 * Runs a small certificate authority on a FakeHttpServer. The constructor makes a key and a root
 * signed with it, writes the root to disk, then registers the two handlers. Each issue request
 * goes through issue(), which either returns the chosen failure or checks the request and signs
 * its key. The settings it reads are atomics, so a test can change them while the server is
 * answering.
 */
#include "testkit/fake_ca.hpp"

#include <openssl/rand.h>
#include <openssl/x509.h>

#include <fstream>

namespace trel::testkit {
namespace {

std::vector<std::string> subjectValues(X509_NAME* name, int nid) {
  std::vector<std::string> out;
  // The search starts after index -1 and resumes after the last hit, so repeated attributes come
  // out in the order of the name.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                     static_cast<size_t>(ASN1_STRING_length(v)));
  }
  return out;
}

std::string randomUuidText() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // Sets version 4 in the high half of byte 6 and the RFC variant in the top two bits of byte 8:
  // 0xAB in byte 6 becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace

FakeCA::FakeCA(const std::string& dir, std::string space, std::string host)
    : space_(std::move(space)),
      host_(std::move(host)),
      rootFile_(dir + "/fake-ca.pem"),
      rootKey_(GenerateTestKey(KeyKind::kP256)) {
  CertificateFields fields;
  fields.commonNames = {"trel fake CA"};
  fields.organizations = {"trel tests"};
  fields.subjectKey = rootKey_.get();
  fields.isCa = true;
  root_ = IssueTestCertificate(fields, rootKey_.get());
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server starts.
  std::ofstream(rootFile_) << CertificatePem(root_.get());
  server_ = std::make_unique<FakeHttpServer>(ListenAddress{.host = host_});
  server_->Handle("GET", "/namespace",
                  [this](const RecordedRequest&) { return Reply::Status(200, space_ + "\n"); });
  server_->Handle("POST", "/issue", [this](const RecordedRequest& req) {
    Reply reply = issue(req);
    reply.delay = issueDelay_.load();
    return reply;
  });
}

FakeCA::~FakeCA() = default;

std::string FakeCA::URL() const {
  std::lock_guard lock(mu_);
  // After Stop there is no server to ask, so callers get a fixed address on port 1.
  return server_ != nullptr ? server_->URL() : "http://127.0.0.1:1";
}

void FakeCA::Stop() {
  // Declared before the lock and so destroyed after it: the server shuts down with mu_ already
  // released.
  std::unique_ptr<FakeHttpServer> stopped;
  std::lock_guard lock(mu_);
  stopped = std::move(server_);
}

Reply FakeCA::issue(const RecordedRequest& req) {
  // These failures ignore the request altogether, while the two faulty-certificate answers fall
  // through and still need a valid one.
  switch (answer_.load()) {
    case Answer::kStatus400:
      return Reply::Status(400, "bad request");
    case Answer::kStatus403:
      return Reply::Status(403, "denied");
    case Answer::kStatus503:
      return Reply::Status(503, "busy");
    default:
      break;
  }
  if (req.Header("Content-Type") != "application/octet-stream") return Reply::Status(415);
  const unsigned char* data = reinterpret_cast<const unsigned char*>(req.body.data());
  base::X509ReqPtr csr(d2i_X509_REQ(nullptr, &data, static_cast<long>(req.body.size())));
  // The request must be signed by the very key it carries, which proves that the sender holds the
  // private key.
  if (csr == nullptr || X509_REQ_verify(csr.get(), X509_REQ_get0_pubkey(csr.get())) != 1) {
    return Reply::Status(400, "malformed certificate request");
  }
  CertificateFields fields;
  fields.commonNames = subjectValues(X509_REQ_get_subject_name(csr.get()), NID_commonName);
  fields.organizations = subjectValues(X509_REQ_get_subject_name(csr.get()), NID_organizationName);
  // Borrowed from csr, which must therefore live until the certificate is issued.
  fields.subjectKey = X509_REQ_get0_pubkey(csr.get());
  // Backdated, so a clock up to five minutes behind already accepts the certificate.
  fields.notBefore = std::chrono::minutes(-5);
  fields.notAfter = validity_.load();
  fields.serial = serial_++;
  if (answer_ == Answer::kWrongAlgorithm) fields.digest = EVP_sha384();
  if (answer_ == Answer::kWrongIdentity) fields.commonNames = {randomUuidText()};
  base::X509Ptr cert = IssueTestCertificate(fields, rootKey_.get(), root_.get());
  issued_++;
  return Reply::Status(200, CertificateDer(cert.get()))
      .With("Content-Type", "application/pkix-cert");
}

std::unique_ptr<FakeHttpServer> FakeCA::NewService(const std::string& certFile,
                                                   const std::string& keyFile) const {
  // Trust comes from the root file, not from server_, so services can still be made after Stop.
  auto service = std::make_unique<FakeHttpServer>(ListenAddress{.host = host_},
                                                  TlsSettings{certFile, keyFile, rootFile_, true});
  service->Handle("GET", "/", [](const RecordedRequest&) { return Reply::Status(200, "ok"); });
  return service;
}

}  // namespace trel::testkit

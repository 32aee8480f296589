/*
 * Checks the CA client against in-process servers. Scripted FakeHttpServer replies cover the
 * parsing of the namespace, transport failures and unexpected statuses, while FakeCA issues or
 * refuses certificates for complete requests. The request itself is decoded again with OpenSSL to
 * check its subject and signature. Error texts are mostly compared in full, so a change of wording
 * in the client has to be made here too.
 */
#include "varrow/ca_client.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "base/openssl.hpp"
#include "testkit/fake_ca.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/temp_dir.hpp"
#include "varrow/library.hpp"

namespace trel::varrow {
namespace {

using testkit::FakeCA;
using testkit::FakeHttpServer;
using testkit::Reply;

// Lower case without braces, the form in which a parsed UUID is printed again, so it can be
// compared directly with results.
constexpr const char* kSpace = "c0ffee00-1234-4abc-8def-0123456789ab";

TEST(GetNamespaceTest, AnswersAndTheirErrors) {
  struct Case {
    const char* name;
    Reply reply;
    std::string result;  // the UUID text, or the error text
  };
  // The "status 500" case carries a valid UUID in its body, so it passes only if the status is
  // checked before the body. "namespace" has nine letters, which is the length its error reports.
  const std::vector<Case> cases = {
      {"blanks before, line break after", Reply::Status(200, std::string("  ") + kSpace + "\n"),
       kSpace},
      {"braces, upper case, then more words",
       Reply::Status(200, "{C0FFEE00-1234-4ABC-8DEF-0123456789AB} x"), kSpace},
      {"empty body", Reply::Status(200, ""), "varrow: error reading response body: EOF"},
      {"only blanks", Reply::Status(200, " \n\t"), "varrow: error reading response body: EOF"},
      {"not a UUID", Reply::Status(200, "namespace"),
       "varrow: error parsing namespace: invalid UUID length: 9"},
      {"status 500", Reply::Status(500, kSpace),
       "varrow: unexpected response status: 500 Internal Server Error"},
  };
  // Each case gets a fresh server, which keeps the request count below at one per case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer ca;
    ca.Script("GET", "/namespace", {c.reply});
    auto space = GetNamespace(base::Context::Background(), ca.URL());
    EXPECT_EQ(space ? space->String() : space.error().What(), c.result);
    // One request even for the failing cases: the client does not retry.
    EXPECT_EQ(ca.Count("/namespace"), 1);
  }
}

TEST(GetNamespaceTest, TransportFailuresAndBadUrls) {
  std::string closedUrl;
  {
    // The server is destroyed at the end of this block, leaving a well-formed URL on which nothing
    // should be listening any more.
    FakeHttpServer gone;
    closedUrl = gone.URL();
  }
  auto refused = GetNamespace(base::Context::Background(), closedUrl);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().What().starts_with("varrow: error sending request: "))
      << refused.error().What();

  // The IPv6 bracket is never closed, so the URL cannot be parsed and the failure comes from
  // creating the request, not from sending it.
  auto bad = GetNamespace(base::Context::Background(), "http://[::1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("varrow: error creating request: "))
      << bad.error().What();

  FakeHttpServer slow;
  Reply stalled = Reply::Status(200, kSpace);
  // Far longer than the 100 ms deadline below, so the reply cannot win the race.
  stalled.delay = std::chrono::seconds(5);
  slow.Script("GET", "/namespace", {stalled});
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  auto cancelled = GetNamespace(ctx, slow.URL());
  cancel();
  ASSERT_FALSE(cancelled);
  // The cause must survive the "error sending request" wrapping, so it is matched with base::Is
  // and not by text.
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrDeadlineExceeded)) << cancelled.error().What();
  // Three seconds lies between the 100 ms deadline and the 5 s delay: it tolerates a slow machine,
  // yet fails if the call waits for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(CertificateRequestTest, TemplateAndSignedRequest) {
  auto key = NewPrivateKey();
  ASSERT_TRUE(key);
  base::Uuid space = *base::Uuid::Parse(kSpace);
  CertificateRequest tmpl = CertificateRequestTemplate(*key, space);
  EXPECT_EQ(tmpl.commonName, key->UUID(space).String());
  EXPECT_EQ(tmpl.organization, std::vector<std::string>{kSpace});
  EXPECT_EQ(tmpl.signatureAlgorithm, SignatureAlgorithm::kECDSAWithSHA256);
  // With the nil namespace the key's identity is the nil UUID as well, not a hash of the key.
  EXPECT_EQ(CertificateRequestTemplate(*key, base::Uuid()).commonName,
            "00000000-0000-0000-0000-000000000000");

  auto der = CreateCertificateRequest(tmpl, *key);
  ASSERT_TRUE(der);
  // d2i_X509_REQ advances the pointer it is given, so it gets a separate variable.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  base::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
  ASSERT_NE(req, nullptr);
  // Verifying with the same key shows that the request is signed by the key it asks to have
  // certified.
  EXPECT_EQ(X509_REQ_verify(req.get(), key->Native()), 1);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ecdsa_with_SHA256);
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  EXPECT_EQ(X509_NAME_entry_count(subject), 2);  // O and CN, nothing else
  char line[256];
  X509_NAME_oneline(subject, line, sizeof line);
  // O stands before CN because the client adds the organizations first.
  EXPECT_EQ(std::string(line), "/O=" + std::string(kSpace) + "/CN=" + tmpl.commonName);
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);  // no extensions requested
}

TEST(RequestCertificateTest, IssuedCertificateIsValidatedAndCounted) {
  testkit::TempDir dir;
  FakeCA ca(dir.Root(), kSpace);
  auto key = NewPrivateKey();
  ASSERT_TRUE(key);
  base::Uuid space = *base::Uuid::Parse(kSpace);
  // Tests in this process share the namespace and its counter, so the check is on the difference
  // and not on an absolute value.
  uint64_t before = IssuedCertificates(space);
  auto cert = RequestCertificate(base::Context::Background(), ca.URL(), *key);
  ASSERT_TRUE(cert) << cert.error().What();
  // The identity is recomputed locally from the key and the namespace, so a certificate for
  // another key would not match.
  EXPECT_EQ(cert->ID, key->UUID(space));
  EXPECT_EQ(cert->Namespace, space);
  EXPECT_TRUE(cert->PublicKey.Equal(key->PublicKey()));
  EXPECT_EQ(IssuedCertificates(space), before + 1);
  EXPECT_EQ(IssueCounterName(space),
            "varrow_certificate_requests_total{namespace=\"" + std::string(kSpace) + "\"}");
}

TEST(RequestCertificateTest, EveryRefusal) {
  testkit::TempDir dir;
  FakeCA ca(dir.Root(), kSpace);
  auto key = NewPrivateKey();
  ASSERT_TRUE(key);
  base::Uuid space = *base::Uuid::Parse(kSpace);
  struct Case {
    FakeCA::Answer answer;
    std::string text;
    // The error must both read as `text` and still match this sentinel through its wrapping.
    const base::Error* sentinel;
  };
  // The first three cases are refusals by status. In the last two the certificate is rejected
  // while being parsed, and the sentinel has to come through two layers of text.
  const std::vector<Case> cases = {
      {FakeCA::Answer::kStatus400, "varrow: certificate request invalid, response: bad request",
       &ErrCertificateRequestInvalid},
      {FakeCA::Answer::kStatus403, "varrow: certificate request denied, response: denied",
       &ErrCertificateRequestDenied},
      {FakeCA::Answer::kStatus503, "varrow: certificate request aborted, response: busy",
       &ErrCertificateRequestAborted},
      {FakeCA::Answer::kWrongAlgorithm,
       "varrow: error parsing certificate: varrow: certificate request invalid, unsupported "
       "signature algorithm "
       "'ECDSA-SHA384'",
       &ErrCertificateRequestInvalid},
      {FakeCA::Answer::kWrongIdentity,
       "varrow: error parsing certificate: varrow: certificate invalid, incorrect identity",
       &ErrCertificateInvalid},
  };
  // Read once before the loop, so the check after it covers all the cases together.
  uint64_t before = IssuedCertificates(space);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ca.SetAnswer(c.answer);
    auto cert = RequestCertificate(base::Context::Background(), ca.URL(), *key);
    ASSERT_FALSE(cert);
    EXPECT_EQ(cert.error().What(), c.text);
    EXPECT_TRUE(base::Is(cert.error(), *c.sentinel));
  }
  // Neither a refusal nor a certificate that fails validation may be counted.
  EXPECT_EQ(IssuedCertificates(space), before);
}

TEST(RequestCertificateTest, OtherStatusesAndNamespaceFailure) {
  auto key = NewPrivateKey();
  ASSERT_TRUE(key);
  FakeHttpServer ca;
  // The namespace call has to succeed here so that the 404 is met by the second request, POST
  // /issue.
  ca.Script("GET", "/namespace", {Reply::Status(200, kSpace)});
  ca.Script("POST", "/issue", {Reply::Status(404, "no such route")});
  auto missing = RequestCertificate(base::Context::Background(), ca.URL(), *key);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(),
            "varrow: unexpected response status: 404 Not Found, body: no such route");
  auto requests = ca.Requests();
  // Index 0 is the namespace request and index 1 the POST, in the order the client sends them.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/octet-stream");
  // 0x30 is the DER tag of a SEQUENCE, the outermost element of a certificate request; PEM would
  // begin with a dash.
  EXPECT_EQ(requests[1].body.substr(0, 1), "\x30");  // DER, not PEM

  FakeHttpServer noNamespace;
  noNamespace.Script("GET", "/namespace", {Reply::Status(500)});
  auto failed = RequestCertificate(base::Context::Background(), noNamespace.URL(), *key);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(),
            "varrow: error getting namespace: varrow: unexpected response status: 500 Internal "
            "Server Error");
  // Without a namespace there is no subject to ask for, so the client must stop before posting.
  EXPECT_EQ(noNamespace.Count("/issue"), 0);
}

}  // namespace
}  // namespace trel::varrow

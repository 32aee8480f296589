/*
 * Runs the client against a fake certificate authority and a service that demands its
 * certificates. The tests choose the validity of issued certificates to make renewal due or not,
 * then count issued certificates and connections to see which handshakes renewed. Others cover
 * refusal by the authority, its absence, concurrent handshakes, deadlines and log lines.
 */
#include "varrow/http_client.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "testkit/fake_ca.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"
#include "varrow/library.hpp"

namespace trel::varrow {
namespace {

using namespace std::chrono_literals;
using helpers::http::Client;
using testkit::FakeCA;
using testkit::Reply;

// A fake CA, a service that requires its client certificates (server certificate from the test
// CA), and an agent key.
struct Mtls {
  // Declared first because both authorities take its path while being constructed; it is also
  // destroyed after them.
  testkit::TempDir dir;
  testkit::TestCA serverCA{dir.Root()};
  FakeCA ca{dir.Root()};
  std::unique_ptr<testkit::FakeHttpServer> service;
  PrivateKey key = *NewPrivateKey();

  Mtls() {
    testkit::IssuedFiles files = serverCA.IssueServer();
    service = ca.NewService(files.certFile, files.keyFile);
    // Lets the next request open a new connection, and so make a new handshake.
    service->Handle("GET", "/close", [](const testkit::RecordedRequest&) {
      return Reply::Status(200, "bye").With("Connection", "close");
    });
  }
  std::shared_ptr<const Client> client() {
    auto c = HTTPClient(ca.URL(), key, serverCA.CertFile());
    // ASSERT macros need a function returning void, so a failure is recorded here and null is
    // returned for the caller to test.
    EXPECT_TRUE(c) << c.error().What();
    return c ? *c : nullptr;
  }
  base::Result<helpers::http::Response> get(const Client& c, const std::string& path) {
    TREL_TRY_ASSIGN(auto req, helpers::http::NewRequest(base::Context::Background(), "GET", service->URL(path)));
    return c.Do(req);
  }
  // Issues a GET and expects 200.
  void ok(const Client& c, const std::string& path) {
    auto resp = get(c, path);
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_TRUE(resp) << resp.error().What();
    EXPECT_EQ(resp->status, 200);
  }
};

TEST(HTTPClientTest, PresentsCertificateForTheKeysIdentity) {
  Mtls m;
  auto client = m.client();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(m.ca.Issued(), 1);  // obtained before the first request
  m.ok(*client, "/");
  auto requests = m.service->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Computed from the agent's key and the authority's namespace, independently of the certificate
  // that was presented.
  std::string identity = m.key.UUID(*base::Uuid::Parse(m.ca.Namespace())).String();
  EXPECT_NE(requests[0].clientSubject.find("CN=" + identity), std::string::npos)
      << requests[0].clientSubject;
  EXPECT_NE(requests[0].clientSubject.find("O=" + m.ca.Namespace()), std::string::npos);

  // A client without a certificate provider shows that the service really demands a certificate.
  helpers::http::ClientOptions plain;
  plain.caFile = m.serverCA.CertFile();
  auto refused = m.get(*helpers::http::NewClient(plain), "/");
  // Refusal may surface as a failed request or as another status, and either is accepted.
  EXPECT_FALSE(refused && refused->status == 200);
}

TEST(HTTPClientTest, FirstCertificateFailureIsReturnedAsIs) {
  Mtls m;
  m.ca.SetAnswer(FakeCA::Answer::kStatus403);
  auto client = HTTPClient(m.ca.URL(), m.key, m.serverCA.CertFile());
  ASSERT_FALSE(client);
  // The full text is compared, so a prefix added by HTTPClient would be noticed.
  EXPECT_EQ(client.error().What(), "varrow: certificate request denied, response: denied");
  EXPECT_TRUE(base::Is(client.error(), ErrCertificateRequestDenied));
}

TEST(CertRefresherTest, RenewsOnlyWithLessThanTenMinutesLeft) {
  struct Case {
    std::chrono::seconds validity;
    bool renewed;
  };
  // The validities lie one minute either side of kRenewBefore, which leaves room for the time the
  // test itself takes.
  for (const Case& c : {Case{9min, true}, Case{11min, false}}) {
    SCOPED_TRACE(c.validity.count());
    Mtls m;
    m.ca.SetValidity(c.validity);
    certRefresher refresher(m.ca.URL(), m.key);
    // Construction alone requests nothing.
    EXPECT_EQ(refresher.Current(), nullptr);
    ASSERT_TRUE(refresher.getClientCertificate(base::Context::Background(), nullptr));
    // Holding this pointer keeps the first certificate alive, so a replacement cannot reuse its
    // address and seem unchanged.
    auto first = refresher.Current();
    ASSERT_NE(first, nullptr);
    auto again = refresher.getClientCertificate(base::Context::Background(), nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(refresher.Current() != first, c.renewed);
    // Current() shows what was stored, this shows what was handed out; both must change together.
    EXPECT_EQ(X509_cmp(again->certificate.get(), first->x509.Native()) != 0, c.renewed);
    EXPECT_EQ(m.ca.Issued(), c.renewed ? 2 : 1);
  }
}

TEST(CertRefresherTest, LogsNewCertificatesThroughTheLibraryLogger) {
  Mtls m;
  log::MemorySink sink;
  SetLogger(log::Logger(sink.sink()));
  certRefresher refresher(m.ca.URL(), m.key);
  ASSERT_TRUE(refresher.getClientCertificate(base::Context::Background(), nullptr));
  // The logger is set for the whole library, so it is detached from the local sink before the sink
  // goes away.
  SetLogger(log::Logger::Discard());
  auto lines = sink.Lines();
  // One line precedes the request and one follows it; a renewal that logged more would fail here.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=DEBUG msg=\"refreshing client certificate\""), std::string::npos)
      << lines[0];
  std::string id = refresher.Current()->ID.String();
  EXPECT_NE(lines[1].find("level=INFO msg=\"got new client certificate\" namespace=" +
                          m.ca.Namespace() + " uuid=" + id),
            std::string::npos)
      << lines[1];
}

TEST(HTTPClientTest, HandshakesRenewADueCertificateAndPooledConnectionsKeepTheirs) {
  struct Case {
    std::chrono::seconds validity;
    // For 9 minutes the count is 3: one certificate from HTTPClient and one for each of the two
    // handshakes. For 11 minutes the first one serves throughout.
    int issuedAfterTwoHandshakes;
  };
  for (const Case& c : {Case{9min, 3}, Case{11min, 1}}) {
    SCOPED_TRACE(c.validity.count());
    Mtls m;
    m.ca.SetValidity(c.validity);
    auto client = m.client();
    ASSERT_NE(client, nullptr);
    m.ok(*client, "/");  // handshake
    m.ok(*client, "/");  // pooled connection: no handshake
    // This request still travels on the pooled connection; the reply closes it, which forces the
    // next one to connect anew.
    m.ok(*client, "/close");
    m.ok(*client, "/");  // handshake
    EXPECT_EQ(m.service->Connections(), 2);
    EXPECT_EQ(m.ca.Issued(), c.issuedAfterTwoHandshakes);
  }
}

TEST(HTTPClientTest, ConcurrentHandshakesThatBothFindTheCertificateDueBothSucceed) {
  Mtls m;
  m.ca.SetValidity(9min);
  auto client = m.client();
  ASSERT_NE(client, nullptr);
  // Neither thread proceeds until both have arrived, which makes overlapping handshakes likely but
  // does not guarantee them.
  std::latch start(2);
  std::vector<int> statuses(2, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; i++) {
    // The index is captured by value because the loop changes it. Each thread writes its own
    // element, so the vector needs no lock.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto resp = m.get(*client, "/");
      statuses[i] = resp ? resp->status : -1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  // One certificate comes from construction and one from each handshake. The total is 3 when both
  // threads connect, or 2 if one finishes early enough for the other to reuse its connection.
  EXPECT_EQ(m.ca.Issued(), 1 + m.service->Connections());
}

TEST(HTTPClientTest, CaDownAfterStartFailsOnlyHandshakesThatNeedRenewal) {
  Mtls m;
  m.ca.SetValidity(11min);
  auto fresh = m.client();
  // The new validity affects certificates issued from now on, so the first client keeps its
  // 11-minute one.
  m.ca.SetValidity(9min);
  auto due = m.client();
  ASSERT_TRUE(fresh && due);
  m.ok(*due, "/");  // renewed, and the connection stays in the pool
  m.ca.Stop();

  m.ok(*fresh, "/");  // a handshake, but nothing to renew
  m.ok(*due, "/");    // the pooled connection keeps its certificate
  // Succeeds without the authority because it needs no handshake, and removes the pooled
  // connection for the next step.
  m.ok(*due, "/close");
  auto failed = m.get(*due, "/");  // a handshake that must renew
  ASSERT_FALSE(failed && failed->status == 200);
  ASSERT_FALSE(failed);
  // Only the start of the message is fixed; what follows is the transport's own reason.
  EXPECT_NE(failed.error().What().find(
                "varrow: error getting namespace: varrow: error sending request: "),
            std::string::npos)
      << failed.error().What();
}

TEST(HTTPClientTest, RenewalAtAHandshakeIsBoundByTheRequestsContext) {
  Mtls m;
  m.ca.SetValidity(9min);
  auto client = m.client();
  ASSERT_NE(client, nullptr);
  // Set after the client exists, so the delay hits the renewal and not the first certificate.
  m.ca.SetIssueDelay(5s);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto resp = client->Do(*helpers::http::NewRequest(ctx, "GET", m.service->URL("/")));
  cancel();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded)) << resp.error().What();
  // The 300 ms deadline has ample slack below 3 s, while waiting out the 5 s delay would exceed
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace trel::varrow

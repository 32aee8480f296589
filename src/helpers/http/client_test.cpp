#include "helpers/http/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.hpp"
#include "config/deployment_defaults.hpp"
#include "helpers/http/retry.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/file_certificate.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace trel::helpers::http {
namespace {

using testkit::FakeHttpServer;
using testkit::Reply;
using namespace std::chrono_literals;

Request get(const std::string& url) { return *NewRequest(base::Context::Background(), "GET", url); }

// Records what a sink saw, in order.
class RecordingSink : public BodySink {
 public:
  base::Status Start(const Response& head) override {
    events.push_back("start " + head.statusLine);
    return base::Ok();
  }
  base::Status Write(std::string_view data) override {
    events.emplace_back("write");
    body.append(data);
    return base::Ok();
  }
  std::vector<std::string> events;
  std::string body;
};

TEST(Client, BuffersTheResponseAndSendsOnlyTheCallersHeaders) {
  FakeHttpServer server;
  server.Script("POST", "/x", {Reply::Status(201, "made").With("x-trace-id", "7")});
  Request req =
      *NewRequest(base::Context::Background(), "POST", server.URL("/x?a=b"), Body::Bytes("{}"));
  req.header["Authorization"] = {"Bearer t"};
  auto resp = NewClient()->Do(req);
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->statusLine, "201 Created");
  EXPECT_EQ(HeaderGet(resp->header, "X-Trace-Id"), "7");
  EXPECT_EQ(resp->contentLength, 4);
  EXPECT_EQ(resp->body, "made");
  auto seen = server.Requests().at(0);
  EXPECT_EQ(seen.query, "a=b");
  EXPECT_EQ(seen.body, "{}");
  EXPECT_EQ(seen.Header("Authorization"), "Bearer t");
  for (const char* added : {"Accept", "Content-Type", "Expect", "User-Agent"})
    EXPECT_FALSE(seen.HasHeader(added)) << added;
}

// A link with a blank (it used to fail with "bad path" before any request) reaches the server
// escaped, as a browser sends it.
TEST(Client, LinksWithBlanksAreSentEscaped) {
  testkit::FakeHttpServer server;
  server.Script("GET", "/pkg/My File.mxf", {testkit::Reply::Status(200, "ok")});
  auto req = NewRequest(base::Context::Background(), "GET", server.URL("/pkg/My File.mxf?s=a b"));
  ASSERT_TRUE(req) << req.error().What();
  auto resp = NewClient()->Do(*req);
  ASSERT_TRUE(resp) << resp.error().What();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/pkg/My%20File.mxf?s=a%20b");
  auto control = NewRequest(base::Context::Background(), "GET", server.URL("/a\tb"));
  ASSERT_FALSE(control);
  EXPECT_NE(control.error().What().find("invalid control character"), std::string::npos);
}

TEST(Client, BufferedBodiesStopAt64MiB) {
  FakeHttpServer server;
  server.Script("GET", "/limit",
                {Reply::Status(200, std::string(static_cast<size_t>(kMaxBufferedBody), 'a'))});
  server.Script("GET", "/over",
                {Reply::Status(200, std::string(static_cast<size_t>(kMaxBufferedBody) + 1, 'a'))});
  const struct {
    const char* name;
    std::shared_ptr<const Client> client;
  } clients[] = {
      {"plain", NewClient()},
      {"retrying", NewRetryClient(NewClient(), 3, {.wait = [](auto&, auto) { return true; }})}};
  for (const auto& c : clients) {
    SCOPED_TRACE(c.name);
    const int before = server.Count("/over");
    auto full = c.client->Do(get(server.URL("/limit")));
    ASSERT_TRUE(full) << full.error().What();
    EXPECT_EQ(static_cast<int64_t>(full->body.size()), kMaxBufferedBody);
    auto over = c.client->Do(get(server.URL("/over")));
    ASSERT_FALSE(over);
    EXPECT_TRUE(base::Is(over.error(), ErrBodyTooLarge));
    EXPECT_EQ(over.error().What(), "Get \"" + server.URL("/over") +
                                       "\": response body too large (more than 67108864 bytes)");
    EXPECT_EQ(server.Count("/over") - before, 1) << "an answer too large is not asked again";
  }
}

TEST(Client, SinkSeesTheStatusBeforeTheFirstByte) {
  FakeHttpServer server;
  Reply slow = Reply::Status(404, "abcdef");
  slow.pieceSize = 2;
  slow.pieceDelay = 5ms;
  server.Script("GET", "/slow", {slow});
  server.Script("GET", "/empty", {Reply::Status(200)});
  for (const auto& [path, want] :
       std::vector<std::pair<std::string, std::string>>{{"/slow", "abcdef"}, {"/empty", ""}}) {
    RecordingSink sink;
    auto resp = NewClient()->Do(get(server.URL(path)), &sink);
    ASSERT_TRUE(resp) << resp.error().What();
    ASSERT_FALSE(sink.events.empty());
    EXPECT_EQ(sink.events.front().rfind("start ", 0), 0u) << path;
    EXPECT_EQ(std::count(sink.events.begin(), sink.events.end(), sink.events.front()), 1) << path;
    EXPECT_EQ(sink.body, want);
    EXPECT_TRUE(resp->body.empty());
  }
}

TEST(Client, SendsEveryKindOfBody) {
  testkit::TempDir dir;
  std::string file = dir.WriteFile("body.bin", "0123456789");
  auto streamed = std::make_shared<std::string>(200000, 's');
  auto pos = std::make_shared<size_t>(0);
  Body stream = Body::Stream([streamed, pos](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min(n, streamed->size() - *pos);
    std::copy_n(streamed->data() + *pos, k, buf);
    *pos += k;
    return k;
  });
  struct Case {
    std::string name;
    Body body;
    std::string want;
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"bytes", Body::Bytes("hello"), "hello", false},
      {"file range", Body::FileRange(file, 3, 4), "3456", false},
      {"stream of unknown length", stream, *streamed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    auto resp =
        NewClient()->Do(*NewRequest(base::Context::Background(), "PUT", server.URL("/up"), c.body));
    ASSERT_TRUE(resp) << resp.error().What();
    auto seen = server.Requests().at(0);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.body, c.want);
    EXPECT_EQ(seen.Header("Transfer-Encoding") == "chunked", c.chunked);
  }
}

// Keep-alive connections are reused across threads, also when many threads run at once (a
// connection was closed as its transfer ended once the pool held 4, so 32 threads made a new
// connection for nearly every request).
TEST(Client, KeepAliveSharesConnectionsAcrossThreads) {
  for (int threadsAtOnce : {4, 32}) {
    for (KeepAlive mode : {KeepAlive::kOn, KeepAlive::kOff}) {
      SCOPED_TRACE(std::to_string(threadsAtOnce) + (mode == KeepAlive::kOn ? " on" : " off"));
      FakeHttpServer server;
      ClientOptions options;
      options.keepAlive = mode;
      auto client = NewClient(options);
      std::vector<std::thread> threads;
      for (int t = 0; t < threadsAtOnce; t++) {
        threads.emplace_back([&] {
          for (int i = 0; i < 5; i++) EXPECT_TRUE(client->Do(get(server.URL("/k"))));
        });
      }
      for (auto& t : threads) t.join();
      EXPECT_EQ(server.Count("/k"), 5 * threadsAtOnce);
      if (mode == KeepAlive::kOn) {
        EXPECT_LE(server.Connections(), threadsAtOnce);
      } else {
        EXPECT_EQ(server.Connections(), 5 * threadsAtOnce);
      }
    }
  }
}

TEST(Client, PerHostLimitBoundsRequestsInFlight) {
  for (int limit : {2, 0}) {
    SCOPED_TRACE(limit);
    FakeHttpServer server;
    std::mutex mu;
    std::condition_variable cv;
    int inFlight = 0, peak = 0;
    // Each request waits a little for a third one to join it, so that the peak shows the limit.
    server.Handle("GET", "/l", [&](const testkit::RecordedRequest&) {
      std::unique_lock lock(mu);
      peak = std::max(peak, ++inFlight);
      cv.notify_all();
      cv.wait_for(lock, 100ms, [&] { return inFlight >= 3; });
      --inFlight;
      return Reply::Status(200);
    });
    ClientOptions options;
    options.maxConnsPerHost = limit;
    auto client = NewClient(options);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
      threads.emplace_back([&] { EXPECT_TRUE(client->Do(get(server.URL("/l")))); });
    for (auto& t : threads) t.join();
    if (limit > 0) {
      EXPECT_EQ(peak, limit);
    } else {
      EXPECT_GE(peak, 3);
    }
  }
}

TEST(Client, CancellingTheContextAbortsARequestWaitingForItsHost) {
  FakeHttpServer server;
  Reply stall = Reply::Status(200);
  stall.delay = 500ms;
  server.Script("GET", "/busy", {stall});
  ClientOptions options;
  options.maxConnsPerHost = 1;
  auto client = NewClient(options);
  std::thread holder([&] { EXPECT_TRUE(client->Do(get(server.URL("/busy")))); });
  for (int i = 0; i < 2000 && server.Count("/busy") == 0; i++) std::this_thread::sleep_for(1ms);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto start = std::chrono::steady_clock::now();
  auto queued = client->Do(*NewRequest(ctx, "GET", server.URL("/busy")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  holder.join();
  ASSERT_FALSE(queued);
  EXPECT_TRUE(base::Is(queued.error(), base::ErrDeadlineExceeded)) << queued.error().What();
  EXPECT_EQ(server.Count("/busy"), 1);
}

TEST(Client, CancellingTheContextAbortsAStalledTransfer) {
  FakeHttpServer server;
  Reply stall = Reply::Status(200, "x");
  stall.delay = 10s;
  server.Script("GET", "/stall", {stall});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = NewClient()->Do(*NewRequest(ctx, "GET", server.URL("/stall")));
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled));
  EXPECT_EQ(resp.error().What(), "Get \"" + server.URL("/stall") + "\": context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Client, OverallTimeOutCoversTheBody) {
  FakeHttpServer server;
  Reply slow = Reply::Status(200, std::string(100, 'b'));
  slow.pieceSize = 10;
  slow.pieceDelay = 100ms;
  server.Script("GET", "/slow", {slow});
  ClientOptions options;
  options.timeout = 300ms;
  auto resp = NewClient(options)->Do(get(server.URL("/slow")));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), ErrClientTimeout));
  EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded));
  EXPECT_NE(resp.error().What().find("Client.Timeout"), std::string::npos) << resp.error().What();
}

TEST(Client, ATransferThatStopsDeliveringEndsAfterItsStallWindow) {
  FakeHttpServer server;
  Reply stalled = Reply::Status(200, std::string(1000, 's'));
  stalled.pieceSize = 1;  // libcurl averages over seconds: more bytes first would only delay it
  stalled.pieceDelay = 60s;
  server.Script("GET", "/stall", {stalled});
  const auto start = std::chrono::steady_clock::now();
  auto resp = NewClient({.stallWindow = 1s})->Do(get(server.URL("/stall")));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), ErrStalled));
  EXPECT_FALSE(base::Is(resp.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(resp.error().What(),
            "Get \"" + server.URL("/stall") + "\": transfer stalled: less than 1 byte/s for 1s");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
}

TEST(Client, TransportFaultsAreErrors) {
  FakeHttpServer server;
  Reply cut = Reply::Status(200, std::string(1000, 'c'));
  cut.cutAfter = 100;
  server.Script("GET", "/cut", {cut});
  server.Script("GET", "/loop", {Reply::Status(302).With("Location", "/loop")});
  Request badHeader = get(server.URL("/x"));
  badHeader.header["X-Bad"] = {"a\r\nInjected: 1"};
  struct Case {
    std::string name;
    Request req;
    std::optional<base::Error> sentinel;
  };
  const std::vector<Case> cases = {
      {"body cut short", get(server.URL("/cut")), std::nullopt},
      {"redirect loop", get(server.URL("/loop")), ErrTooManyRedirects},
      {"unsupported scheme", get("ftp://127.0.0.1/x"), ErrUnsupportedScheme},
      {"header injection", badHeader, ErrInvalidHeader},
      {"refused", get("http://127.0.0.1:1/x"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = NewClient()->Do(c.req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().What().rfind("Get \"" + c.req.url + "\": ", 0), 0u)
        << resp.error().What();
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(resp.error(), *c.sentinel)) << resp.error().What();
    }
  }
  EXPECT_EQ(server.Count("/x"), 0);
}

// A host that no resolver knows because it is still the compiled-in placeholder names the
// setting to set; a real host that does not resolve does not.
TEST(Client, AnUnresolvedPlaceholderHostNamesItsSetting) {
  const std::string ca(config::defaults::kCaUrl);
  auto resp = NewClient()->Do(get(ca + "/namespace"));
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().What().find("(a compiled-in placeholder: set TREL_CA_URL)"),
            std::string::npos)
      << resp.error().What();
  auto other = NewClient()->Do(get("https://elsewhere.trel.invalid/x"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().What().find("placeholder"), std::string::npos) << other.error().What();
}

TEST(Client, PasswordsAreMaskedInErrors) {
  auto resp = NewClient()->Do(get("http://user:s3cret@127.0.0.1:1/x"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().What().find("s3cret"), std::string::npos) << resp.error().What();
  EXPECT_NE(resp.error().What().find("user:***@"), std::string::npos) << resp.error().What();
}

TEST(Client, UsesTheProxyChosenForTheURL) {
  FakeHttpServer proxy;
  proxy.Script("", "http://cdn.example.invalid/a", {Reply::Status(200, "via proxy")});
  ClientOptions options;
  options.proxy = ProxyConfig{proxy.URL(), "", "", false};
  auto resp = NewClient(options)->Do(get("http://cdn.example.invalid/a"));
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(resp->body, "via proxy");
  EXPECT_EQ(proxy.Requests().at(0).target, "http://cdn.example.invalid/a");
}

TEST(ProxyConfig, ChoosesAsGoDoes) {
  std::map<std::string, std::string> env = {
      {"HTTP_PROXY", "proxy:3128"},
      {"https_proxy", "https://sp:443"},
      {"no_proxy", " .internal.example, 10.0.0.0/8,svc.example:8443,192.168.1.9"}};
  auto config = ProxyConfig::FromEnvironment([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://cdn.example/x", "http://proxy:3128"},
      {"https://cdn.example/x", "https://sp:443"},
      {"http://127.0.0.1:8080/x", std::nullopt},
      {"http://[::1]/x", std::nullopt},
      {"http://localhost/x", std::nullopt},
      {"https://a.internal.example/x", std::nullopt},
      {"https://internal.example/x", "https://sp:443"},
      {"http://10.2.3.4/x", std::nullopt},
      {"https://svc.example:8443/x", std::nullopt},
      {"https://svc.example/x", "https://sp:443"},
      {"http://192.168.1.9/x", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(config.ProxyFor(url), want) << url;
  env["REQUEST_METHOD"] = "GET";
  auto cgi = ProxyConfig::FromEnvironment([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(cgi.ProxyFor("http://cdn.example/x"), std::nullopt);
  ProxyConfig all{"http://p:1", "", "*", false};
  EXPECT_EQ(all.ProxyFor("http://x/"), std::nullopt);
}

class TlsTest : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  testkit::TestCA ca{dir.Root()};
  testkit::IssuedFiles serverCert = ca.IssueServer();
};

TEST_F(TlsTest, TrustsOnlyTheConfiguredRoots) {
  FakeHttpServer server(testkit::TlsSettings{serverCert.certFile, serverCert.keyFile});
  ClientOptions trusting;
  trusting.caFile = ca.CertFile();
  auto ok = NewClient(trusting)->Do(get(server.URL("/s")));
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(ok->status, 404);
  auto untrusted = NewClient()->Do(get(server.URL("/s")));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(base::Is(untrusted.error(), ErrUnverifiedCertificate)) << untrusted.error().What();
  setenv("SSL_CERT_FILE", ca.CertFile().c_str(), 1);
  auto fromEnv = NewClient()->Do(get(server.URL("/s")));
  unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(fromEnv) << fromEnv.error().What();
}

// The roots of a CA file are read at the first handshake that needs them and kept for the process:
// a file changed afterwards is not read again, by any client, even for a full handshake.
TEST_F(TlsTest, RootsAreLoadedOncePerProcess) {
  FakeHttpServer server(testkit::TlsSettings{serverCert.certFile, serverCert.keyFile});
  ClientOptions options;
  options.caFile = dir.WriteFile("roots.pem", testkit::ReadFile(ca.CertFile()));
  options.keepAlive = KeepAlive::kOff;
  options.sessionReuse = TlsSessionReuse::kOff;
  auto first = NewClient(options)->Do(get(server.URL("/s")));
  ASSERT_TRUE(first) << first.error().What();
  dir.WriteFile("roots.pem", "not a certificate");
  for (int i = 0; i < 2; i++) {
    auto again = NewClient(options)->Do(get(server.URL("/s")));
    EXPECT_TRUE(again) << again.error().What();
  }
  EXPECT_EQ(server.Connections(), 3);

  options.caFile = dir.Path("missing.pem");
  auto missing = NewClient(options)->Do(get(server.URL("/s")));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrUnverifiedCertificate)) << missing.error().What();
  EXPECT_NE(missing.error().What().find("missing.pem"), std::string::npos)
      << missing.error().What();
}

// One asset's connection (and TLS session) serves the next asset's chunks.
TEST_F(TlsTest, ContentDeliveryClientReusesItsConnections) {
  FakeHttpServer server(testkit::TlsSettings{serverCert.certFile, serverCert.keyFile});
  setenv("SSL_CERT_FILE", ca.CertFile().c_str(), 1);
  auto cdn = NewCDNClient();
  unsetenv("SSL_CERT_FILE");
  for (int i = 0; i < 5; i++) {
    auto resp = cdn->Do(get(server.URL("/asset-" + std::to_string(i))));
    ASSERT_TRUE(resp) << resp.error().What();
  }
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(TlsTest, ProviderSuppliesTheClientCertificateAtEachHandshake) {
  auto client = ca.IssueClient("agent-7");
  FakeHttpServer server(
      testkit::TlsSettings{serverCert.certFile, serverCert.keyFile, ca.CertFile(), true});
  auto provider = std::make_shared<testkit::FileCertificate>(client);
  ClientOptions options;
  options.caFile = ca.CertFile();
  options.certificates = provider;
  options.sessionReuse = TlsSessionReuse::kOff;
  options.keepAlive = KeepAlive::kOff;
  auto mtls = NewClient(options);
  for (int i = 0; i < 3; i++) {
    auto resp = mtls->Do(get(server.URL("/who")));
    ASSERT_TRUE(resp) << resp.error().What();
  }
  EXPECT_EQ(provider->Calls(), 3);
  EXPECT_NE(server.Requests().at(0).clientSubject.find("CN=agent-7"), std::string::npos);

  auto missing = std::make_shared<testkit::FileCertificate>(testkit::IssuedFiles{});
  options.certificates = missing;
  auto refused = NewClient(options)->Do(get(server.URL("/who")));
  ASSERT_FALSE(refused);
  // The provider's failure ends the handshake at once and is the request's error.
  EXPECT_NE(refused.error().What().find(": no certificate yet"), std::string::npos)
      << refused.error().What();
  EXPECT_EQ(missing->Calls(), 1);
  EXPECT_EQ(server.Count("/who"), 3);
}

}  // namespace
}  // namespace trel::helpers::http

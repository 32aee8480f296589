#include "helpers/http/retry.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "testkit/fake_http_server.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace trel::helpers::http {
namespace {

using testkit::FakeHttpServer;
using testkit::Reply;
using namespace std::chrono_literals;

// Records the waits instead of sleeping.
struct Waits {
  std::mutex mu;
  std::vector<base::Duration> seen;
  RetryOptions Options() {
    RetryOptions o;
    o.wait = [this](const base::Context& ctx, base::Duration d) {
      std::lock_guard lock(mu);
      seen.push_back(d);
      return !ctx.Done();
    };
    return o;
  }
};

Request get(const std::string& url) { return *NewRequest(base::Context::Background(), "GET", url); }

TEST(RetryClient, GivesUpAfterFourAttemptsWithDoublingWaits) {
  FakeHttpServer server;
  server.Script("GET", "/busy", {Reply::Status(503, "busy")});
  Waits waits;
  std::string url = "http://user:pw@127.0.0.1:" + std::to_string(server.Port()) + "/busy";
  auto resp = NewRetryClient(NewClient(), 3, waits.Options())->Do(get(url));
  ASSERT_FALSE(resp);
  EXPECT_EQ(server.Count("/busy"), 4);
  EXPECT_EQ(waits.seen, (std::vector<base::Duration>{1s, 2s, 4s}));
  std::string masked = "http://user:xxxxx@127.0.0.1:" + std::to_string(server.Port()) + "/busy";
  std::string redacted = "http://user:***@127.0.0.1:" + std::to_string(server.Port()) + "/busy";
  EXPECT_EQ(resp.error().What(),
            "Get \"" + redacted + "\": GET " + masked + " giving up after 4 attempt(s)");
}

TEST(RetryClient, RetriesOnlyRetryableStatuses) {
  struct Case {
    std::vector<Reply> replies;
    int wantStatus;
    int wantAttempts;
  };
  const std::vector<Case> cases = {
      {{Reply::Status(404, "gone")}, 404, 1},
      {{Reply::Status(501)}, 501, 1},
      {{Reply::Status(400)}, 400, 1},
      {{Reply::Status(500), Reply::Status(502), Reply::Status(200, "ok")}, 200, 3},
      {{Reply::Status(429), Reply::Status(201, "ok")}, 201, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replies.front().status);
    FakeHttpServer server;
    server.Script("GET", "/s", c.replies);
    Waits waits;
    auto resp = NewRetryClient(NewClient(), 3, waits.Options())->Do(get(server.URL("/s")));
    ASSERT_TRUE(resp) << resp.error().What();
    EXPECT_EQ(resp->status, c.wantStatus);
    EXPECT_EQ(resp->body, c.replies.back().body);
    EXPECT_EQ(server.Count("/s"), c.wantAttempts);
  }
}

TEST(RetryClient, RetryAfterReplacesTheComputedWait) {
  auto now = base::WallClock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
  RetryOptions o;
  struct Case {
    int status;
    std::string retryAfter;
    int attempt;
    base::Duration want;
  };
  const std::vector<Case> cases = {
      {503, "7", 0, 7s},
      {429, "Tue, 14 Nov 2023 22:13:50 GMT", 2, 30s},
      {429, "Tue, 14 Nov 2023 22:13:00 GMT", 1, 0s},
      {500, "7", 1, 2s},
      {503, "soon", 3, 8s},
      {503, "", 5, 30s},
      {503, "", 40, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retryAfter + " " + std::to_string(c.attempt));
    Response resp;
    resp.status = c.status;
    if (!c.retryAfter.empty()) resp.header["Retry-After"] = {c.retryAfter};
    EXPECT_EQ(RetryWait(o, c.attempt, &resp, now), c.want);
  }
  EXPECT_EQ(RetryWait(o, 2, nullptr, now), 4s);
}

TEST(RetryClient, ReplaysTheBodyAndDrainsRetriedAnswers) {
  FakeHttpServer server;
  server.Script("POST", "/p", {Reply::Status(503, "first"), Reply::Status(200, "second")});
  Waits waits;
  auto pos = std::make_shared<bool>(false);
  Body once = Body::Stream([pos](char* buf, size_t n) -> base::Result<size_t> {
    if (*pos || n < 4) return size_t{0};
    *pos = true;
    std::copy_n("data", 4, buf);
    return size_t{4};
  });
  struct Sink : BodySink {
    base::Status Start(const Response& head) override {
      statuses.push_back(head.status);
      return base::Ok();
    }
    base::Status Write(std::string_view d) override {
      body.append(d);
      return base::Ok();
    }
    std::vector<int> statuses;
    std::string body;
  } sink;
  auto resp =
      NewRetryClient(NewClient(), 3, waits.Options())
          ->Do(*NewRequest(base::Context::Background(), "POST", server.URL("/p"), once), &sink);
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(sink.statuses, std::vector<int>{200});
  EXPECT_EQ(sink.body, "second");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "data");
  EXPECT_EQ(seen[1].body, "data");
}

TEST(RetryClient, BodyCutAfterASuccessIsTheCallersError) {
  FakeHttpServer server;
  Reply cut = Reply::Status(200, std::string(1000, 'c'));
  cut.cutAfter = 10;
  server.Script("GET", "/cut", {cut});
  Waits waits;
  auto resp = NewRetryClient(NewClient(), 3, waits.Options())->Do(get(server.URL("/cut")));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().What().find("giving up"), std::string::npos) << resp.error().What();
  EXPECT_EQ(server.Count("/cut"), 1);
}

TEST(RetryClient, TransportErrorsRetriedUnlessHopeless) {
  Waits waits;
  auto refused = NewRetryClient(NewClient(), 2, waits.Options())->Do(get("http://127.0.0.1:1/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(waits.seen.size(), 2u);
  const std::string head =
      "Get \"http://127.0.0.1:1/x\": GET http://127.0.0.1:1/x giving up after 3 attempt(s): Get "
      "\"http://127.0.0.1:1/x\": ";
  EXPECT_EQ(refused.error().What().rfind(head, 0), 0u) << refused.error().What();

  testkit::TempDir dir;
  testkit::TestCA ca(dir.Root());
  auto cert = ca.IssueServer();
  FakeHttpServer tls(testkit::TlsSettings{cert.certFile, cert.keyFile});
  Waits none;
  auto untrusted = NewRetryClient(NewClient(), 3, none.Options())->Do(get(tls.URL("/x")));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(base::Is(untrusted.error(), ErrUnverifiedCertificate));
  EXPECT_NE(untrusted.error().What().find("giving up after 1 attempt(s)"), std::string::npos)
      << untrusted.error().What();
  EXPECT_TRUE(none.seen.empty());
}

TEST(RetryClient, CancelledContextStopsRetrying) {
  FakeHttpServer server;
  server.Script("GET", "/busy", {Reply::Status(503)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  RetryOptions o;
  o.wait = [cancel = cancel](const base::Context& c, base::Duration) {
    cancel();
    return !c.Done();
  };
  auto resp = NewRetryClient(NewClient(), 3, o)->Do(*NewRequest(ctx, "GET", server.URL("/busy")));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled));
  EXPECT_EQ(server.Count("/busy"), 1);
}

}  // namespace
}  // namespace trel::helpers::http

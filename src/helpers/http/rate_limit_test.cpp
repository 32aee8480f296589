#include "helpers/http/rate_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "helpers/http/client.hpp"
#include "testkit/fake_http_server.hpp"

namespace trel::helpers::http {
namespace {

using testkit::FakeHttpServer;
using testkit::Reply;
using Clock = std::chrono::steady_clock;
constexpr int64_t kMiB = 1 << 20;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The process's limiter, unlimited again when the test ends.
class RateLimitTest : public ::testing::Test {
 protected:
  void TearDown() override { RateLimiter::Process().SetRate(0); }
};

TEST(ParseRate, BytesASecondWithBinarySuffixes) {
  const struct {
    const char* text;
    std::optional<int64_t> rate;
  } cases[] = {
      {"100000", 100000},     {"0", 0},
      {"512k", 512 << 10},    {"512K", 512 << 10},
      {"50M", 50 * kMiB},     {"50m", 50 * kMiB},
      {"2G", 2LL << 30},      {"", std::nullopt},
      {"M", std::nullopt},    {"-1", std::nullopt},
      {"1.5M", std::nullopt}, {"10 M", std::nullopt},
      {"10MB", std::nullopt}, {"9999999999999G", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRate(c.text), c.rate) << c.text;
}

// Many takers at once share the one rate: 4 threads taking 1 MiB each in slices at 8 MiB/s need
// half a second together, however they interleave.
TEST_F(RateLimitTest, TakersTogetherKeepToTheRate) {
  RateLimiter& limiter = RateLimiter::Process();
  limiter.SetRate(8 * kMiB);
  EXPECT_EQ(limiter.Slice(), static_cast<size_t>(8 * kMiB / 10));
  const auto start = Clock::now();
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; t++) {
    takers.emplace_back([&] {
      for (int64_t left = kMiB; left > 0; left -= 64 << 10)
        EXPECT_TRUE(limiter.Take(base::Context::Background(), 64 << 10));
    });
  }
  for (auto& t : takers) t.join();
  // What an idle limiter saved (at most a tenth of a second's worth) passes at once.
  EXPECT_NEAR(secondsSince(start), 0.5, 0.1);

  limiter.SetRate(0);
  EXPECT_EQ(limiter.Slice(), SIZE_MAX);
  const auto free = Clock::now();
  EXPECT_TRUE(limiter.Take(base::Context::Background(), size_t(1) << 40));
  EXPECT_LT(secondsSince(free), 0.05);
}

TEST_F(RateLimitTest, AWaitEndsWithItsContext) {
  RateLimiter& limiter = RateLimiter::Process();
  limiter.SetRate(1 << 10);  // a MiB would take over 15 minutes
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  const auto start = Clock::now();
  EXPECT_FALSE(limiter.Take(ctx, kMiB));
  EXPECT_LT(secondsSince(start), 1.0);
}

// Every transfer of the client takes its bytes from the process's limit: bodies received and
// bodies sent alike.
TEST_F(RateLimitTest, TheClientKeepsToTheLimitBothWays) {
  FakeHttpServer server;
  const std::string body(2 * kMiB, 'x');
  server.Script("GET", "/file", {Reply::Status(200, body)});
  server.Script("PUT", "/sink", {Reply::Status(200)});
  auto client = NewClient();
  auto timed = [&](const Request& req) {
    const auto start = Clock::now();
    auto resp = client->Do(req);
    EXPECT_TRUE(resp) << resp.error().What();
    if (resp) {
      EXPECT_EQ(resp->status, 200);
    }
    return secondsSince(start);
  };
  const auto get = [&] {
    return *NewRequest(base::Context::Background(), "GET", server.URL("/file"));
  };
  const auto put = [&] {
    return *NewRequest(base::Context::Background(), "PUT", server.URL("/sink"), Body::Bytes(body));
  };
  EXPECT_LT(timed(get()), 0.3) << "unlimited";
  RateLimiter::Process().SetRate(4 * kMiB);
  EXPECT_NEAR(timed(get()), 0.5, 0.15);
  EXPECT_NEAR(timed(put()), 0.5, 0.15);
  EXPECT_EQ(server.Requests().back().body.size(), body.size());
}

TEST_F(RateLimitTest, TheFlagGoesBeforeTheVariable) {
  ASSERT_EQ(::setenv(kRateLimitVariable, "2M", 1), 0);
  ASSERT_TRUE(ApplyRateLimit(std::nullopt));
  EXPECT_EQ(RateLimiter::Process().Rate(), 2 * kMiB);
  ASSERT_TRUE(ApplyRateLimit("512k"));
  EXPECT_EQ(RateLimiter::Process().Rate(), 512 << 10);
  auto bad = ApplyRateLimit("fast");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(),
            "invalid value \"fast\" for flag -limit-rate: must be bytes a second, optionally "
            "with k, M or G (50M)");
  ASSERT_EQ(::setenv(kRateLimitVariable, "1.5M", 1), 0);
  bad = ApplyRateLimit(std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(),
            "invalid TREL_RATE_LIMIT \"1.5M\": must be bytes a second, optionally with k, M or "
            "G (50M)");
  ASSERT_EQ(::unsetenv(kRateLimitVariable), 0);
}

}  // namespace
}  // namespace trel::helpers::http

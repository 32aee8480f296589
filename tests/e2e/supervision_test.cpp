// An agent under systemd's notify protocol, as a unit with Type=notify and WatchdogSec= runs it:
// the real trel ingest with NOTIFY_SOCKET naming a unix datagram socket of the test, at a small
// time scale, against a manifest API whose answer stalls once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "e2e_support.hpp"
#include "testkit/background_process.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace tt = trel::testkit;
using Clock = std::chrono::steady_clock;
using trel::e2e::env;

struct Message {
  Clock::time_point at;
  std::string text;
};

// The service manager's end of the protocol: a datagram socket bound at `path`.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = trel::base::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    bound_ = fd_.get() >= 0 && path.size() < sizeof(addr.sun_path) &&
             ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    timeval wait{0, 50'000};
    (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  }
  bool Bound() const { return bound_; }
  // Every datagram that arrives until `end`.
  std::vector<Message> Collect(Clock::time_point end) {
    std::vector<Message> got;
    char buf[512];
    while (Clock::now() < end) {
      const ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), 0);
      if (n > 0) got.push_back({Clock::now(), std::string(buf, static_cast<size_t>(n))});
    }
    return got;
  }

 private:
  std::string path_;
  trel::base::UniqueFd fd_;
  bool bound_ = false;
};

class Supervised : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env("TREL_BIN").empty());
    ASSERT_TRUE(notify.Bound()) << "cannot bind " << dir.Path("notify");
    // The fourth request is answered only after 1.5 s: the poll loop is stuck in its fetch.
    api.Handle("GET", "/ingest-manifest", [this](const tt::RecordedRequest&) {
      tt::Reply r = tt::Reply::JSON(R"({"screens":[]})");
      if (++fetches == 4) {
        std::lock_guard lock(mu);
        stallStart = Clock::now();
        r.delay = 1500ms;
      }
      return r;
    });
    api.HandleOthers([](const tt::RecordedRequest&) { return tt::Reply::JSON("{}"); });
  }

  // trel ingest in a site folder without a key folder (its authentication fails at once and it
  // goes on without a certificate), its manifest polled every 300 ms.
  std::unique_ptr<tt::BackgroundProcess> startAgent(std::optional<std::string> watchdogUsec) {
    return tt::BackgroundProcess::Start(
        {.argv = {env("TREL_BIN"), "ingest"},
         .env = {{"NOTIFY_SOCKET", dir.Path("notify")},
                 {"WATCHDOG_USEC", watchdogUsec},
                 {"WATCHDOG_PID", std::nullopt},
                 {"TREL_TIME_SCALE", "0.001"},
                 {"container", "k3s"},
                 {"INGEST_MANIFEST_API_URL", api.URL("/ingest-manifest")},
                 {"INGEST_STATUS_API_URL", api.URL("/ingest-status")}},
         .workDir = dir.Root()},
        dir.Path("out.log"), dir.Path("err.log"));
  }

  static std::vector<Message> only(const std::vector<Message>& all, const std::string& text) {
    std::vector<Message> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [&](const Message& m) { return m.text == text; });
    return out;
  }

  tt::TempDir dir;
  NotifySocket notify{dir.Path("notify")};
  tt::FakeHttpServer api;
  std::atomic<int> fetches{0};
  std::mutex mu;
  std::optional<Clock::time_point> stallStart;
};

TEST_F(Supervised, ReadyOnceThenWatchdogPingsFromTheLoopThatStopWhileItIsStuck) {
  const auto start = Clock::now();
  auto agent = startAgent("200000");  // WatchdogSec=200ms: a ping at least every 100 ms
  ASSERT_TRUE(agent);
  const std::vector<Message> got = notify.Collect(start + 4s);
  agent->Kill(SIGTERM);
  (void)agent->Wait();

  ASSERT_FALSE(got.empty()) << "nothing was sent";
  EXPECT_EQ(got.front().text, "READY=1");
  EXPECT_EQ(only(got, "READY=1").size(), 1u);
  const std::vector<Message> pings = only(got, "WATCHDOG=1");
  EXPECT_EQ(pings.size() + 1, got.size()) << "only READY=1 and WATCHDOG=1 are sent";
  ASSERT_GE(pings.size(), 10u);
  ASSERT_GE(fetches.load(), 5) << "the loop went on after the stalled answer";

  // The gaps between pings: short while the loop turns and waits, one long one while it is stuck
  // in the stalled fetch (a ping from another thread would hide it).
  std::vector<std::pair<Clock::duration, Clock::time_point>> gaps;  // length, start
  for (size_t i = 1; i < pings.size(); i++) {
    gaps.emplace_back(pings[i].at - pings[i - 1].at, pings[i - 1].at);
  }
  std::sort(gaps.begin(), gaps.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::lock_guard lock(mu);
  ASSERT_TRUE(stallStart);
  EXPECT_GE(gaps[0].first, 1300ms);
  EXPECT_LE(gaps[0].second, *stallStart);
  EXPECT_GE(gaps[0].second + gaps[0].first, *stallStart + 1400ms);
  EXPECT_LT(gaps[1].first, 700ms) << "otherwise at least every half watchdog period";
}

TEST_F(Supervised, WithoutAWatchdogOnlyReadinessIsSent) {
  const auto start = Clock::now();
  auto agent = startAgent(std::nullopt);
  ASSERT_TRUE(agent);
  const std::vector<Message> got = notify.Collect(start + 1500ms);
  agent->Kill(SIGTERM);
  (void)agent->Wait();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "READY=1");
  EXPECT_GE(fetches.load(), 2) << "the agent polled meanwhile";
}

}  // namespace

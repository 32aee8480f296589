/*
 * Checks the ticker, the back-off, the poll and pause loops and the budget. The ticker and budget
 * tests wait in real time, while the loop tests use a ManualClock and compare the sleeps and
 * periods it recorded. The poll loop runs on a thread of its own, which a test steps by giving a
 * tick and waiting until the loop blocks again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/time_scale.hpp"
#include "runtime/backoff.hpp"
#include "runtime/budget.hpp"
#include "runtime/clock.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/pause_loop.hpp"
#include "runtime/poll_loop.hpp"

using namespace trel;
using namespace std::chrono_literals;
using runtime::Backoff;
using runtime::ManualClock;
using runtime::PollLoop;
using Durations = std::vector<base::Duration>;

namespace {

// Tries for about 5s (500 times 10ms), then once more, so a slow machine delays a test rather than
// failing it.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

TEST(SystemClock, TickerTicksEveryPeriodCollapsesMissedTicksAndStopsWithTheContext) {
  auto ticker = runtime::SystemClock()->NewTicker(30ms);
  const auto start = base::Clock::now();
  ASSERT_TRUE(ticker->Wait(base::Context::Background()));
  ASSERT_TRUE(ticker->Wait(base::Context::Background()));
  EXPECT_GE(base::Clock::now() - start, 60ms);

  // A tick that fell due while nobody waited is delivered at once, later ones are dropped.
  std::this_thread::sleep_for(100ms);
  // The 100ms sleep passes at least three ticks of the 30ms grid; the next Wait takes them as one.
  auto late = base::Clock::now();
  ASSERT_TRUE(ticker->Wait(base::Context::Background()));
  EXPECT_LT(base::Clock::now() - late, 20ms);
  // If the late tick is taken about 160ms after the start, the grid's next is at 180ms, some 20ms
  // away. A ticker that delivered the missed ticks one by one would return at once here.
  late = base::Clock::now();
  ASSERT_TRUE(ticker->Wait(base::Context::Background()));
  EXPECT_GE(base::Clock::now() - late, 5ms) << "the next tick stays on the grid";

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Far longer than the test, so that the cancellation is what ends this Wait.
  ticker->Reset(10min);
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(ticker->Wait(ctx));
  stopper.join();
  EXPECT_FALSE(runtime::SystemClock()->Sleep(ctx, 10min));
}

TEST(Backoff, DoublesUpToItsCapAndStartsOverAfterASuccess) {
  const struct {
    base::Duration first, max;
    Durations want;
  } cases[] = {
      {1min, 5min, {1min, 2min, 4min, 5min, 5min, 5min}},
      {90s, 15min, {90s, 3min, 6min, 12min, 15min, 15min}},
      {40min, 15min, {15min, 15min}},  // a first step above the cap is capped
      {1min, 1min, {1min, 1min}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::FormatDuration(c.first) + " " + base::FormatDuration(c.max));
    Backoff b(c.first, c.max);
    // Reset reports failures since the last success, so a new Backoff must say false.
    EXPECT_FALSE(b.Reset()) << "no failure yet";
    Durations got;
    for (size_t i = 0; i < c.want.size(); i++) got.push_back(b.Next());
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(b.Reset());
    EXPECT_FALSE(b.Reset());
    // The smaller of the two is expected because of the row whose first wait lies above its cap.
    EXPECT_EQ(b.Next(), std::min(c.first, c.max));
  }
  // Doubling a huge cap does not overflow into a negative wait.
  Backoff huge(base::Duration::max() / 3, base::Duration::max() / 3);
  // Twice a third of the maximum still fits, and the cap brings next_ back to a third. Without the
  // cap the second doubling would reach four thirds and overflow.
  for (int i = 0; i < 4; i++) EXPECT_EQ(huge.Next(), base::Duration::max() / 3);
}

// The loop of the pollers, on the manual clock: every wait is recorded, nothing sleeps.
class PollLoopTest : public ::testing::Test {
 protected:
  // Cancelling comes first, since the loop may be blocked in a ticker Wait that no tick will end.
  // The join is needed because destroying a joinable std::thread terminates the process; tests
  // that joined already skip it.
  void TearDown() override {
    cancel();
    if (loop.joinable()) loop.join();
  }
  void start(
      PollLoop settings, std::function<bool(int)> deliver = [](int) { return true; }) {
    loop = std::thread([this, settings = std::move(settings), deliver = std::move(deliver)] {
      result = runtime::Poll<int>(
          ctx, *clock, logger, settings,
          [this](const base::Context&) -> base::Result<int> {
            // Numbers fetches from 1 and fails the first `failures` of them: with 6, the errors
            // are "down 1" to "down 6" and the first record is 7.
            const int n = ++fetches;
            if (n <= failures) return base::Fail(base::Error::New("down " + std::to_string(n)));
            return n;
          },
          deliver);
    });
  }
  // Gives one tick and waits until the loop waits for the next one.
  void tick() {
    clock->Tick();
    // The order of the two checks matters. Right after Tick the loop still counts as waiting, but
    // the tick is pending; taking it lowers both counts under one lock. So once no tick is
    // pending, a count of 1 means the loop has finished its turn and come back. Read the other way
    // round, an old 1 could pair with a new 0.
    ASSERT_TRUE(eventually([&] { return clock->PendingTicks() == 0 && clock->Waiting() == 1; }));
  }
  static PollLoop settingsFor(PollLoop::AfterFailure after) {
    return {.period = 5min,
            .backoff = Backoff(1min, 5min),
            .afterFailure = after,
            .failedMessage = "fetch failed",
            .stoppedMessage = "poller stopped"};
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  log::MemorySink logs;
  log::Logger logger{logs.sink()};
  std::pair<base::Context, base::CancelFunc> run = base::WithCancel(base::Context::Background());
  // Both names refer into `run`, so assigning a new pair to `run` renews them together.
  const base::Context& ctx = run.first;
  const base::CancelFunc& cancel = run.second;
  // Atomic because the loop's thread counts while the test reads.
  std::atomic<int> fetches{0};
  // Set before start(); the loop's thread reads it without a lock.
  int failures = 0;
  std::thread loop;
  // Written by the loop's thread, so read it after joining.
  base::Status result;
};

TEST_F(PollLoopTest, PauseBacksOffBetweenTicksAndASuccessStartsOver) {
  failures = 6;
  std::vector<int> delivered;
  // Guards `delivered`, which the loop's thread fills.
  std::mutex mu;
  start(settingsFor(PollLoop::AfterFailure::kPause), [&](int n) {
    std::lock_guard lock(mu);
    delivered.push_back(n);
    return true;
  });
  // Makes sure the loop has reached its first wait; otherwise a count of 0 fetches could just mean
  // that the thread had not started.
  ASSERT_TRUE(eventually([&] { return clock->Waiting() == 1; }));
  EXPECT_EQ(fetches, 0) << "nothing is fetched before the first tick";
  // Six ticks fail and two succeed, which delivers the records 7 and 8.
  for (int i = 0; i < 8; i++) tick();
  EXPECT_EQ(fetches, 8);
  // The fourth wait would be 8min and is capped at 5min.
  EXPECT_EQ(clock->Sleeps(), (Durations{1min, 2min, 4min, 5min, 5min, 5min}));
  EXPECT_EQ(clock->Periods(), Durations{5min}) << "the ticker keeps its grid";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(delivered, (std::vector<int>{7, 8}));
  }
  EXPECT_TRUE(has(logs.Text(), "level=ERROR msg=\"fetch failed\" error=\"down 6\""));
  // The loop is waiting for a tick here, the one place where a cancellation logs the stop line.
  cancel();
  loop.join();
  EXPECT_TRUE(has(logs.Text(), "msg=\"poller stopped\""));
  EXPECT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled));
}

TEST_F(PollLoopTest, LongerPeriodRestartsTheTickerAndTheFirstSuccessRestoresIt) {
  failures = 3;
  PollLoop s = settingsFor(PollLoop::AfterFailure::kLongerPeriod);
  // Needs no lock: tick() returns once the loop is back in its Wait, and the clock's mutex orders
  // the loop's writes before the reads below.
  Durations announced;
  s.onLongerPeriod = [&](base::Duration d) { announced.push_back(d); };
  start(s);
  for (int i = 0; i < 5; i++) tick();
  EXPECT_EQ(clock->Sleeps(), Durations{}) << "no pause: the ticker waits longer";
  // 5min at the start, then 5 + 1, 5 + 2 and 5 + 4 after the three failures, and 5min again at the
  // fourth tick. The fifth tick adds nothing.
  EXPECT_EQ(clock->Periods(), (Durations{5min, 6min, 7min, 9min, 5min}))
      << "the second success keeps the ticker";
  EXPECT_EQ(announced, (Durations{6min, 7min, 9min}));
}

TEST_F(PollLoopTest, EndsWithoutTheStopLineWhenCancelledInTheBackOffOrRefusedAtTheHandOff) {
  failures = 1;
  // Runs inside the back-off sleep, so the loop leaves through its pause branch.
  clock->onSleep = [&](const base::Context&, base::Duration) { cancel(); };
  start(settingsFor(PollLoop::AfterFailure::kPause));
  // The clock keeps this tick if the loop is not waiting yet, so there is no need to wait for it
  // first.
  clock->Tick();
  loop.join();
  EXPECT_TRUE(has(logs.Text(), "fetch failed"));
  EXPECT_FALSE(has(logs.Text(), "poller stopped")) << logs.Text();
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled));

  // The second half needs a live context and a clock without the cancelling hook. Replacing them
  // is possible because the loop's thread, which uses both, has been joined.
  run = base::WithCancel(base::Context::Background());
  clock = std::make_shared<ManualClock>();
  failures = 0;
  fetches = 0;
  // A refused record ends the loop while its context is still live.
  start(settingsFor(PollLoop::AfterFailure::kPause), [](int) { return false; });
  clock->Tick();
  loop.join();
  EXPECT_EQ(fetches, 1);
  EXPECT_FALSE(has(logs.Text(), "poller stopped")) << logs.Text();
}

TEST(PauseLoop, PausesARandomNumberOfScaledUnitsAndLogsFailedPasses) {
  auto clock = std::make_shared<ManualClock>();
  log::MemorySink logs;
  std::mt19937_64 random(7);
  int passes = 0;
  auto st = runtime::RunWithRandomPauses(
      base::Context::Background(), *clock, log::Logger(logs.sink()),
      {.unit = 1min, .count = 30, .errorMessage = "pass failed", .passes = 3, .random = &random},
      [&]() -> base::Status {
        if (++passes == 2) return base::Fail(base::Error::New("broken"));
        return base::Ok();
      });
  // The failed second pass shows up in the log, not in the status.
  EXPECT_TRUE(st);
  EXPECT_EQ(passes, 3);
  const Durations sleeps = clock->Sleeps();
  ASSERT_EQ(sleeps.size(), 3u) << "a pause after every pass";
  // An equal seed replays the loop's draws. This holds as long as the loop draws once per pause
  // and from the same range, 0 to 29 for a count of 30.
  std::mt19937_64 same(7);
  std::uniform_int_distribution<int> draw(0, 29);
  for (base::Duration d : sleeps) {
    EXPECT_EQ(d, base::Scaled(1min * draw(same)));
    EXPECT_TRUE(has(logs.Text(), "msg=\"waiting for next iteration\" sleep_duration=" +
                                     base::FormatDuration(d)));
  }
  EXPECT_TRUE(has(logs.Text(), "level=ERROR msg=\"pass failed\" error=broken"));
}

TEST(PauseLoop, PausesFirstWhenAskedAndEndsWithTheContext) {
  auto clock = std::make_shared<ManualClock>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Sleep records before it calls the hook, so the size is 2 during the second pause. With no
  // number of passes set, this cancellation is what ends the loop.
  clock->onSleep = [&, cancel = cancel](const base::Context&, base::Duration) {
    if (clock->Sleeps().size() == 2) cancel();
  };
  int passes = 0;
  auto st = runtime::RunWithRandomPauses(ctx, *clock, log::Logger::Discard(),
                                         {.unit = 1min, .count = 60, .pauseFirst = true}, [&] {
                                           passes++;
                                           return base::Ok();
                                         });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_EQ(passes, 1) << "pause, pass, pause (cancelled): no second pass";
}

// A budget ends its context at its limit and says it was spent; an ended parent ends the context
// too but spends nothing.
TEST(Budget, EndsAtItsLimitAndOnlyThatCountsAsSpent) {
  {
    runtime::Budget budget(base::Context::Background(), 50ms);
    EXPECT_FALSE(budget.Spent());
    EXPECT_FALSE(budget.Ctx().WaitFor(10ms));
    // Returns true as soon as the context ends, about 40ms on; 2s is just the upper bound.
    EXPECT_TRUE(budget.Ctx().WaitFor(2s));
    EXPECT_TRUE(budget.Spent());
    EXPECT_TRUE(base::Is(*budget.Ctx().Err(), base::ErrDeadlineExceeded));
    EXPECT_EQ(budget.SpentError().What(), "budget of 50ms spent: context deadline exceeded");
    EXPECT_TRUE(base::Is(budget.SpentError(), base::ErrDeadlineExceeded));
  }
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  // An hour's limit cannot pass during the test, so the parent alone ends this context.
  runtime::Budget budget(parent, 1h);
  cancel();
  EXPECT_TRUE(budget.Ctx().Done());
  EXPECT_FALSE(budget.Spent());
}

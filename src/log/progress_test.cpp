/*
 * Checks the text of the progress line, how a terminal shares its screen between that line and log
 * output, and when the line's background thread draws. Screen takes the place of standard error
 * and records each write as a separate string, so the tests can tell draws, clears and log lines
 * apart and check their order. The text test needs no clock, while the test that counts draws runs
 * on real time and so accepts a range.
 */
#include "log/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "log/logger.hpp"

namespace trel::log {
namespace {

constexpr int64_t kMiB = int64_t{1024} * 1024;

// In the second row 28 MiB are left at 8.5 MiB/s, about 3.29 s, which rounds to 0:03; 4000 MiB at
// 1 MiB/s take 4000 s, or 1:06:40. A total of zero bytes reads as 100%.
TEST(FormatProgress, ShowsSizesPercentRateTimeLeftAndFiles) {
  struct Case {
    ProgressCounts counts;
    double rate;
    std::string text;
    TimeLeft timeLeft = TimeLeft::kShown;
  } cases[] = {
      // A rate taken over too short a time shows, but no time left is made of it.
      {{12 * kMiB, 40 * kMiB, 1, 3},
       8.5 * kMiB,
       "12.0 MiB / 40.0 MiB  30%  8.5 MiB/s  ETA --:--  files 1/3",
       TimeLeft::kNotYet},
      {{12 * kMiB, 40 * kMiB, 1, 3},
       8.5 * kMiB,
       "12.0 MiB / 40.0 MiB  30%  8.5 MiB/s  ETA 0:03  files 1/3"},
      {{0, 3 * kMiB * 1024, 0, 12}, -1, "0.0 MiB / 3.00 GiB  0%  -- MiB/s  ETA --:--  files 0/12"},
      {{1536 * kMiB, 2048 * kMiB, 5, 9},
       kMiB,
       "1.50 GiB / 2.00 GiB  75%  1.0 MiB/s  ETA 8:32  files 5/9"},
      {{0, 4000 * kMiB, 0, 1}, kMiB, "0.0 MiB / 3.91 GiB  0%  1.0 MiB/s  ETA 1:06:40  files 0/1"},
      {{5 * kMiB, 5 * kMiB, 2, 2}, 0, "5.0 MiB / 5.0 MiB  100%  0.0 MiB/s  ETA --:--  files 2/2"},
      // Done past the total (a file that grew) never reads above 100%.
      {{9 * kMiB, 5 * kMiB, 2, 2}, kMiB, "5.0 MiB / 5.0 MiB  100%  1.0 MiB/s  ETA 0:00  files 2/2"},
      {{0, 0, 0, 4}, -1, "0.0 MiB / 0.0 MiB  100%  -- MiB/s  ETA --:--  files 0/4"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatProgress(c.counts, c.rate, c.timeLeft), c.text);
}

// What a terminal was sent, write by write.
class Screen {
 public:
  Terminal& terminal() { return terminal_; }
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // A clear is exactly four bytes, the carriage return and the erase code, while a drawn line has
  // text between the two.
  static bool IsDraw(const std::string& w) {
    return w.size() > 4 && w[0] == '\r' && w[1] != '\x1b';
  }
  static bool IsClear(const std::string& w) { return w == "\r\x1b[K"; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  // Declared last because its writer uses mu_ and writes_, which must be built before it and
  // destroyed after it. With 20 columns, a longer line is cut to 19 characters.
  Terminal terminal_{[this](std::string_view w) {
                       std::lock_guard lock(mu_);
                       writes_.emplace_back(w);
                     },
                     [] { return 20; }};
};

TEST(Terminal, ClearsADrawnLineBeforeAnythingElseAndCutsItToTheWidth) {
  Screen screen;
  Terminal& t = screen.terminal();
  t.Write("log one\n");
  t.Draw("0123456789012345678901234");
  EXPECT_TRUE(t.Drawn());
  t.Write("log two\n");
  t.Draw("short");
  bool ran = false;
  // The drawn line is cleared before the callback runs, so a clear is recorded though the callback
  // writes nothing.
  t.Pause([&] { ran = true; });
  EXPECT_TRUE(ran);
  t.Clear();  // nothing drawn: writes nothing
  EXPECT_FALSE(t.Drawn());
  EXPECT_EQ(screen.Writes(),
            (std::vector<std::string>{"log one\n", "\r0123456789012345678\x1b[K", "\r\x1b[K",
                                      "log two\n", "\rshort\x1b[K", "\r\x1b[K"}));
}

TEST(Progress, AnEmptyCounterCountsNothing) {
  Progress none;
  EXPECT_FALSE(none);
  none.AddWork(10, 1);
  none.AddDone(10, 1);
  EXPECT_EQ(none.Read().bytesTotal, 0);
}

TEST(ProgressLine, DrawsOnceWorkIsFoundAtMostFourTimesASecondAndRemovesItself) {
  Screen screen;
  std::vector<std::string> writes;
  {
    ProgressLine line(screen.terminal());
    // Longer than the 250 ms redraw interval, so a thread that drew on its timer alone would be
    // noticed here.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(screen.Writes().empty()) << "drawn before there was work";

    const Progress& counter = line.Counter();
    ASSERT_TRUE(counter);
    counter.AddWork(100 * kMiB, 4);
    // Log lines arrive from another task while the line is drawn.
    Logger logger(std::make_shared<Sink>([&](std::string_view l) { screen.terminal().Write(l); }));
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1100)) {
      counter.AddDone(kMiB);
      logger.Info("chunk.done");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    counter.AddDone(0, 4);
    writes = screen.Writes();
  }
  int draws = 0;
  std::string first;
  for (size_t i = 0; i < writes.size(); i++) {
    if (Screen::IsDraw(writes[i])) {
      if (draws++ == 0) first = writes[i];
      continue;
    }
    // Write clears a drawn line first, so the entry just before a log line may be a clear or
    // another log line, but not a draw.
    if (!Screen::IsClear(writes[i]) && i > 0) {
      EXPECT_FALSE(Screen::IsDraw(writes[i - 1])) << "a log line written over the progress line";
    }
  }
  // One at once, then one every 250 ms over 1.1 s.
  EXPECT_GE(draws, 3);
  EXPECT_LE(draws, 6);
  EXPECT_NE(first.find("/ 100.0 MiB"), std::string::npos) << first;
  // The last line drawn is cleared by the end at the latest.
  const std::vector<std::string> after = screen.Writes();
  // The size stands for no draw found; the assertion below then fails instead of reading past the
  // end.
  size_t lastDraw = after.size();
  for (size_t i = 0; i < after.size(); i++) {
    if (Screen::IsDraw(after[i])) lastDraw = i;
  }
  ASSERT_LT(lastDraw + 1, after.size()) << "the line stays after the work";
  EXPECT_TRUE(Screen::IsClear(after[lastDraw + 1]));
  EXPECT_FALSE(screen.terminal().Drawn());
}

TEST(ProgressLine, EndingBeforeAnyWorkLeavesTheTerminalUntouched) {
  Screen screen;
  { ProgressLine line(screen.terminal()); }
  // The stop flag wakes the thread with no work counted, so it leaves without drawing, and the
  // closing Clear writes nothing when no line is drawn.
  EXPECT_TRUE(screen.Writes().empty());
}

}  // namespace
}  // namespace trel::log

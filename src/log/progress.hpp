// The progress line of long one-shot work on a terminal (bytes, percent, rate, time left, files),
// and standard error as log lines share it with that line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace trel::log {

// Standard error as log lines and the progress line share it: one lock around every write, and a
// drawn progress line is cleared ("\r" and erase to the end of the line) before anything else is
// written, so that a log line never lands inside it. Everything the process writes to standard
// error goes through Stderr(); tests make their own on a memory writer.
class Terminal {
 public:
  // `width` gives the terminal's columns at each draw (0: unknown, nothing is cut).
  explicit Terminal(
      std::function<void(std::string_view)> write, std::function<int()> width = [] { return 0; });
  // The process's standard error. Never destroyed, so that threads still logging at exit are safe.
  static Terminal& Stderr();

  // Writes `text` (whole log lines) after clearing the progress line.
  void Write(std::string_view text);
  // Runs `write`, which prints to another stream of the same screen (a report on standard output),
  // with the progress line cleared and under the same lock.
  void Pause(const std::function<void()>& write);
  // Draws `line` in place of the progress line, cut to one column less than the terminal's width
  // so that it never wraps.
  void Draw(std::string_view line);
  // Removes the progress line if one is drawn.
  void Clear();
  bool Drawn() const;

 private:
  void clearLocked();
  mutable std::mutex mu_;
  std::function<void(std::string_view)> write_;
  std::function<int()> width_;
  std::atomic<bool> drawn_ = false;  // atomic: read by the handler of a terminating signal
};

struct ProgressCounts {
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;
  int64_t filesDone = 0;
  int64_t filesTotal = 0;
};

// Counts of work in progress, shared by every task that does a part of it: the totals grow as the
// work is found, the done counts as it is done. Copies share one count; a default-constructed
// Progress counts nothing, so code that may run without a progress line just calls it.
class Progress {
 public:
  Progress() = default;

  // Work found: `bytes` more to do in `files` more files. Negative sizes count as 0; the byte
  // total stops at the largest int64_t.
  void AddWork(int64_t bytes, int64_t files) const;
  // Work done: `bytes` more, and `files` more files finished.
  void AddDone(int64_t bytes, int64_t files = 0) const;
  ProgressCounts Read() const;
  // True when this counts for a progress line.
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class ProgressLine;
  struct State {
    std::atomic<int64_t> bytesDone{0}, bytesTotal{0}, filesDone{0}, filesTotal{0};
    std::mutex mu;
    std::condition_variable changed;  // work was found, or the line is to end
    bool stop = false;
  };
  explicit Progress(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// One file's share of a Progress: its bytes as they are done (from any thread), and when the part
// ends, whatever of its size was not counted and the file itself, whatever the outcome, so that
// the count reaches the total. The file's work is added by whoever found it.
class ProgressPart {
 public:
  ProgressPart(Progress progress, int64_t size) : progress_(std::move(progress)), size_(size) {}
  ~ProgressPart();
  ProgressPart(const ProgressPart&) = delete;
  ProgressPart& operator=(const ProgressPart&) = delete;
  void Add(int64_t bytes);

 private:
  Progress progress_;
  int64_t size_;
  std::atomic<int64_t> done_{0};
};

// Draws a Progress on a terminal from the moment work is first found, then at most every
// kRedraw, until it is destroyed, which removes the line. Only one-shot commands at a terminal
// make one (Wanted); agents never do. While a line on standard error lives, SIGINT and SIGTERM
// (unless ignored or handled already) first remove a drawn line and then end the process as
// they would have, so that the shell's next output starts on an empty line.
class ClearOnSignal;

class ProgressLine {
 public:
  static constexpr std::chrono::milliseconds kRedraw{250};

  // True when standard error is a terminal and TERM is not "dumb".
  static bool Wanted();

  explicit ProgressLine(Terminal& terminal = Terminal::Stderr());
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The counter this line shows; hand copies to the work.
  const Progress& Counter() const { return counter_; }

 private:
  void run();

  Terminal& terminal_;
  Progress counter_;
  std::unique_ptr<ClearOnSignal> clearOnSignal_;  // for the process's standard error only
  std::thread thread_;
};

// Whether the rate has been measured long enough for the time left to mean something.
enum class TimeLeft { kNotYet, kShown };

// The text of the line: "12.0 MiB / 40.0 MiB  30%  8.5 MiB/s  ETA 0:03  files 1/3". Sizes below
// 1 GiB print in MiB, larger ones in GiB; `rate` is in bytes a second, below 0 when not known yet
// (then rate and ETA print as "--"); the ETA prints as "--:--" too until `timeLeft` is kShown.
std::string FormatProgress(const ProgressCounts& counts, double rate,
                           TimeLeft timeLeft = TimeLeft::kShown);

}  // namespace trel::log

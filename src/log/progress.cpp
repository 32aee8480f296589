#include "log/progress.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <utility>

#include "base/eintr.hpp"

namespace trel::log {
namespace {

constexpr std::string_view kClear = "\r\x1b[K";
// Rate and time left follow the last few seconds, so that a resumed download's bytes found on
// disk at the start do not count as speed.
constexpr auto kRateWindow = std::chrono::seconds(5);
// A rate taken over less time than this is mostly the start of the first requests.
constexpr auto kRateMinimum = std::chrono::seconds(1);
// The time left is shown only once the rate has been taken over this long.
constexpr auto kTimeLeftMinimum = std::chrono::seconds(3);

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = base::RetryInterrupted([&] { return ::write(fd, text.data(), text.size()); });
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The terminal whose line a terminating signal removes; set while a ProgressLine draws on it.
std::atomic<Terminal*> signalled{nullptr};

// Only async-signal-safe calls: the line is cleared with one write, then the signal, whose
// default action SA_RESETHAND restored, ends the process once this handler returns.
void clearAndEnd(int sig) {
  if (const Terminal* t = signalled.load(); t != nullptr && t->Drawn()) {
    const int saved = errno;
    (void)!::write(STDERR_FILENO, kClear.data(), kClear.size());
    errno = saved;
  }
  ::raise(sig);
}

int stderrWidth() {
  struct winsize ws {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

std::string size(double bytes) {
  constexpr double kMiB = 1024.0 * 1024.0;
  constexpr double kGiB = 1024.0 * kMiB;
  if (bytes < kGiB) return fmt::format("{:.1f} MiB", bytes / kMiB);
  return fmt::format("{:.2f} GiB", bytes / kGiB);
}

// 4000 seconds give 4000 / 3600 = 1, 66 % 60 = 6 and 4000 % 60 = 40: "1:06:40".
std::string clock(int64_t seconds) {
  if (seconds >= 3600) {
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  }
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

}  // namespace

// Installs clearAndEnd for SIGINT and SIGTERM where they have their default action, and puts
// those back when it ends.
class ClearOnSignal {
 public:
  explicit ClearOnSignal(Terminal& terminal) {
    signalled = &terminal;
    for (int sig : kSignals) {
      struct sigaction now {};
      now.sa_handler = clearAndEnd;
      now.sa_flags = SA_RESETHAND;
      sigemptyset(&now.sa_mask);
      struct sigaction before {};
      if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_DFL &&
          (before.sa_flags & SA_SIGINFO) == 0)
        installed_[index(sig)] = ::sigaction(sig, &now, nullptr) == 0;
    }
  }
  ~ClearOnSignal() {
    for (int sig : kSignals) {
      if (!installed_[index(sig)]) continue;
      struct sigaction dflt {};
      dflt.sa_handler = SIG_DFL;
      sigemptyset(&dflt.sa_mask);
      ::sigaction(sig, &dflt, nullptr);
    }
    signalled = nullptr;
  }
  ClearOnSignal(const ClearOnSignal&) = delete;
  ClearOnSignal& operator=(const ClearOnSignal&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM};
  static size_t index(int sig) { return sig == SIGINT ? 0 : 1; }
  bool installed_[2] = {false, false};
};

Terminal::Terminal(std::function<void(std::string_view)> write, std::function<int()> width)
    : write_(std::move(write)), width_(std::move(width)) {}

Terminal& Terminal::Stderr() {
  static Terminal* terminal =
      new Terminal([](std::string_view text) { writeAll(STDERR_FILENO, text); }, stderrWidth);
  return *terminal;
}

// The caller holds mu_, which cannot be locked twice by one thread.
void Terminal::clearLocked() {
  if (!drawn_) return;
  write_(kClear);
  drawn_ = false;
}

void Terminal::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  clearLocked();
  write_(text);
}

// `write` runs under mu_, so it must not call back into this Terminal.
void Terminal::Pause(const std::function<void()>& write) {
  std::lock_guard lock(mu_);
  clearLocked();
  write();
}

void Terminal::Draw(std::string_view line) {
  std::lock_guard lock(mu_);
  const int width = width_();
  if (width > 1 && line.size() >= static_cast<size_t>(width)) line = line.substr(0, width - 1);
  write_("\r" + std::string(line) + "\x1b[K");
  drawn_ = true;
}

void Terminal::Clear() {
  std::lock_guard lock(mu_);
  clearLocked();
}

bool Terminal::Drawn() const { return drawn_; }

void Progress::AddWork(int64_t bytes, int64_t files) const {
  if (!state_) return;
  {
    // Sizes come from packing lists and services: a sum past the range stops at its end.
    std::lock_guard lock(state_->mu);
    // Reading and storing are two steps, so the lock keeps two callers from losing an addition.
    // With 5 left before INT64_MAX, adding 10 adds 5.
    const int64_t total = state_->bytesTotal;
    state_->bytesTotal = total + std::clamp<int64_t>(bytes, 0, INT64_MAX - total);
    state_->filesTotal += files;
  }
  state_->changed.notify_all();
}

// Takes no lock and wakes nobody: the counts are atomic and show at the next redraw.
void Progress::AddDone(int64_t bytes, int64_t files) const {
  if (!state_) return;
  state_->bytesDone += bytes;
  state_->filesDone += files;
}

ProgressCounts Progress::Read() const {
  if (!state_) return {};
  return {state_->bytesDone, state_->bytesTotal, state_->filesDone, state_->filesTotal};
}

// Size 100 with 60 added counts the last 40 here; a part that added more than its size counts 0
// more bytes.
ProgressPart::~ProgressPart() { progress_.AddDone(std::max<int64_t>(size_ - done_, 0), 1); }

void ProgressPart::Add(int64_t bytes) {
  done_ += bytes;
  progress_.AddDone(bytes);
}

bool ProgressLine::Wanted() {
  const char* term = std::getenv("TERM");
  return ::isatty(STDERR_FILENO) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
}

ProgressLine::ProgressLine(Terminal& terminal)
    : terminal_(terminal), counter_(std::make_shared<Progress::State>()) {
  if (&terminal == &Terminal::Stderr()) clearOnSignal_ = std::make_unique<ClearOnSignal>(terminal);
  thread_ = std::thread([this] { run(); });
}

ProgressLine::~ProgressLine() {
  {
    std::lock_guard lock(counter_.state_->mu);
    counter_.state_->stop = true;
  }
  counter_.state_->changed.notify_all();
  thread_.join();
  terminal_.Clear();
  clearOnSignal_.reset();
}

void ProgressLine::run() {
  Progress::State& state = *counter_.state_;
  using Clock = std::chrono::steady_clock;
  std::deque<std::pair<Clock::time_point, int64_t>> samples;
  std::unique_lock lock(state.mu);
  // Nothing is drawn before there is work to show.
  state.changed.wait(lock,
                     [&] { return state.stop || state.bytesTotal > 0 || state.filesTotal > 0; });
  while (!state.stop) {
    lock.unlock();
    const auto now = Clock::now();
    const ProgressCounts counts = counter_.Read();
    samples.emplace_back(now, counts.bytesDone);
    while (samples.size() > 2 && now - samples[1].first >= kRateWindow) samples.pop_front();
    double rate = -1;
    const auto span = now - samples.front().first;
    if (span >= kRateMinimum) {
      rate = static_cast<double>(counts.bytesDone - samples.front().second) /
             std::chrono::duration<double>(span).count();
    }
    terminal_.Draw(FormatProgress(counts, rate,
                                  span >= kTimeLeftMinimum ? TimeLeft::kShown : TimeLeft::kNotYet));
    lock.lock();
    state.changed.wait_until(lock, now + kRedraw, [&] { return state.stop; });
  }
}

std::string FormatProgress(const ProgressCounts& counts, double rate, TimeLeft timeLeft) {
  const int64_t total = std::max<int64_t>(counts.bytesTotal, 0);
  const int64_t done = std::clamp<int64_t>(counts.bytesDone, 0, total);
  const auto percent =
      total > 0 ? static_cast<int64_t>(static_cast<double>(done) * 100 / static_cast<double>(total))
                : 100;
  std::string speed = "-- MiB/s";
  std::string left = "--:--";
  if (rate >= 0) {
    speed = size(rate) + "/s";
    if (rate > 0 && timeLeft == TimeLeft::kShown)
      left = clock(std::llround(static_cast<double>(total - done) / rate));
  }
  return fmt::format("{} / {}  {}%  {}  ETA {}  files {}/{}", size(static_cast<double>(done)),
                     size(static_cast<double>(total)), percent, speed, left, counts.filesDone,
                     counts.filesTotal);
}

}  // namespace trel::log

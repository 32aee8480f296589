#include "log/plain.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "base/time_format.hpp"
#include "log/progress.hpp"

namespace trel::log {
namespace {
std::atomic<int> plainFd{STDERR_FILENO};
}  // namespace

void Plain::Print(std::string_view text) {
  std::string line = base::FormatPlainLocal(base::WallClock::now()) + " " + std::string(text);
  if (line.back() != '\n') line += '\n';
  // Standard output and standard error may be one screen: a progress line goes first either way.
  Terminal::Stderr().Pause([&] {
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(plainFd.load(), rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  });
}

void Plain::UseStdout() { plainFd.store(STDOUT_FILENO); }

// Other threads (chunk downloads, reporters) may still run: exit() would destroy the statics they
// use under them. Buffered output is flushed by hand instead, then the process ends at once.
void Plain::Fatal(std::string_view text) {
  std::fflush(nullptr);
  Print(text);
  ::_exit(1);
}

}  // namespace trel::log

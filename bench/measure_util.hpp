// What the download benches share: the pseudo-random test data, one measured child process and
// the line each prints for it. One copy, so the tools compared in different benches are held to
// the same accounting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace trel::bench {

constexpr int64_t kMiB = 1024 * 1024;

// One measured run of a child process, as the kernel accounts it.
struct Run {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds
  long rssKiB = 0;
  int status = -1;  // exit code, -1 when it did not exit normally
};

// Writes `size` bytes (whole MiB) of the benches' test data to `path`: the same seeded blocks every
// time, each MiB numbered so that no two are alike. With `durable` it also waits for the data to
// reach the disk, so that no tool measured afterwards pays for its write-back.
void WriteContent(const std::string& path, int64_t size, bool durable);

// Forks, runs `child` in the new process and exits with what it returns; measures the child from
// the fork until it was reaped. Whatever the caller must do first (flush stdout, sync the disk)
// it does before the call, outside the measured time.
Run Measure(const std::function<int()>& child);

// Prints one result line for `who`: wall time, throughput over `size` bytes, CPU time, peak RSS and
// exit status.
void Print(const char* who, const Run& r, int64_t size);

// The peak resident set of a still running process, from /proc; -1 when it cannot be read.
long PeakRssKiB(pid_t pid);

// Seconds passed since `since`.
double SecondsSince(std::chrono::steady_clock::time_point since);

}  // namespace trel::bench

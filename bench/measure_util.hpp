// What the download benches share: the pseudo-random test data, one measured child process and
// the line each prints for it, and the durable peer with the disk's own synchronous write rate.
// One copy, so the tools compared in different benches are held to the same accounting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

// Runs `argv` (argv[0] looked up in PATH) with standard input and output on /dev/null and standard
// error into `errFile`, measured as Measure does.
Run MeasureExec(const std::vector<std::string>& argv, const std::string& errFile = "/dev/null");

// What a user who needs trel's guarantee (every byte on disk, the file checked) would run instead:
// `aria2c -x8 -s8 -k16M` of the URLs into `dir`, then `sync` of the files it wrote, then
// `openssl dgst -sha1` of them, each step measured on its own. `fetch` alone is the transfer time.
struct DurablePeer {
  Run fetch, sync, digest;
  bool Ok() const { return fetch.status == 0 && sync.status == 0 && digest.status == 0; }
  double Wall() const { return fetch.wall + sync.wall + digest.wall; }
};
// `urls` and `names` pair up: the i-th URL is saved as dir/names[i].
DurablePeer RunDurablePeer(const std::vector<std::string>& urls,
                           const std::vector<std::string>& names, const std::string& dir,
                           const std::string& caFile);

// The disk's own synchronous write of the same bytes: `dd bs=16M conv=fdatasync` of each source
// file (warm in the page cache) into `dir`, one after another; the times add up.
Run SyncWrite(const std::vector<std::string>& sources, const std::string& dir);

// Prints the peer's and dd's lines, then trel's wall time as ratios to the durable peer and to
// the larger of dd's time and the transfer time alone, against the goals.
void PrintDurableComparison(double trelWall, const DurablePeer& peer, const Run& dd, int64_t size);

// "load average 1.23 0.98 0.75", for the figures of a shared machine.
std::string LoadAverage();

// Prints one result line for `who`: wall time, throughput over `size` bytes, CPU time, peak RSS and
// exit status.
void Print(const char* who, const Run& r, int64_t size);

// The peak resident set of a still running process, from /proc; -1 when it cannot be read.
long PeakRssKiB(pid_t pid);

// Seconds passed since `since`.
double SecondsSince(std::chrono::steady_clock::time_point since);

// Starts `trel-sim link-service` over `root` with its files at `filesUrl` and link id "bench",
// its standard output into `out`; the pid and the service's URL (its first output line, "" when it
// did not start within 5 minutes).
std::pair<pid_t, std::string> StartLinkService(const std::string& sim, const std::string& root,
                                               const std::string& filesUrl, const std::string& out);

}  // namespace trel::bench

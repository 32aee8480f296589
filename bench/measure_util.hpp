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

constexpr int64_t kMiB = int64_t{1024} * 1024;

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

// `argv` behind the words of TREL_BENCH_WRAP (split at blanks), when it is set: a profiler
// around the measured trel, as in TREL_BENCH_WRAP="perf record -g -o trel.perf --".
std::vector<std::string> Wrapped(std::vector<std::string> argv);

// Syncs the disk and waits 5 s before a measured writer, so that every writer starts alike: on a
// virtual machine that hands freed memory back to its host, the first write into pages freed a
// moment ago runs several times faster than into pages the host took back, which takes about 3 s
// here (1.5 GiB written into the page cache: 0.46 s at once, 1.5-1.9 s after 3-5 s).
void Settle();

// What a user who needs trel's guarantee (every byte on disk, the file checked) would run instead:
// `aria2c -x8 -s8 -k16M` of the URLs into `dir`, then `sync` of the files it wrote, then
// `openssl dgst -sha1` of them, each step measured on its own.
struct DurablePeer {
  Run fetch, sync, digest;
  bool Ok() const { return fetch.status == 0 && sync.status == 0 && digest.status == 0; }
  double Wall() const { return fetch.wall + sync.wall + digest.wall; }
};
// `urls` and `names` pair up: the i-th URL is saved as dir/names[i].
DurablePeer RunDurablePeer(const std::vector<std::string>& urls,
                           const std::vector<std::string>& names, const std::string& dir,
                           const std::string& caFile);

// The transfer alone: the same 16 MiB ranges of the URLs (of the sizes given), 8 at a time, through
// one `curl --parallel` into /dev/null, so that neither disk nor digest plays a part.
Run TransferOnly(const std::vector<std::string>& urls, const std::vector<int64_t>& sizes,
                 const std::string& caFile, const std::string& dir);

// The disk's own synchronous write of the same bytes: `dd bs=16M conv=fdatasync` of each source
// file (warm in the page cache) into `dir`, one after another; the times add up.
Run SyncWrite(const std::vector<std::string>& sources, const std::string& dir);

// Prints the peer's, dd's and the transfer's lines, then trel's wall time as ratios to the durable
// peer and to the larger of dd's time and the transfer time alone, against the goals.
void PrintDurableComparison(double trelWall, const DurablePeer& peer, const Run& dd,
                            const Run& transfer, int64_t size);

// "load average 1.23 0.98 0.75", for the figures of a shared machine.
std::string LoadAverage();

// Prints one result line for `who`: wall time, throughput over `size` bytes, CPU time, peak RSS and
// exit status.
void Print(const char* who, const Run& r, int64_t size);

// The peak resident set of a still running process, from /proc; -1 when it cannot be read.
long PeakRssKiB(pid_t pid);
// Its resident set now, the same way.
long RssKiB(pid_t pid);

// The user and system seconds a still running process has used so far, from /proc; -1 when they
// cannot be read.
double CpuSeconds(pid_t pid);

// Seconds passed since `since`.
double SecondsSince(std::chrono::steady_clock::time_point since);

// Starts `trel-sim link-service` over `root` with its files at `filesUrl` and link id "bench",
// its standard output into `out`; the pid and the service's URL (its first output line, "" when it
// did not start within 5 minutes).
std::pair<pid_t, std::string> StartLinkService(const std::string& sim, const std::string& root,
                                               const std::string& filesUrl, const std::string& out);

}  // namespace trel::bench

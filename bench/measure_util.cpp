/*
 * Runs benchmark commands as child processes and reports their wall time, CPU time and peak
 * memory. Measure does the forking and accounting, MeasureExec puts a command line on top of it,
 * and the peer, transfer and disk runs are built from that. RunDurablePeer and SyncWrite settle
 * the machine themselves, while TransferOnly leaves that to its caller. Processes that are still
 * running are read through /proc instead.
 */
#include "measure_util.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace trel::bench {

// Repeats one pseudo-random block with a fixed seed, so each run gets the same data. Only whole
// MiB are written: a size of 2.5 MiB gives a 2 MiB file.
void WriteContent(const std::string& path, int64_t size, bool durable) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> block(kMiB / 8);
  for (auto& w : block) w = rng();
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  for (int64_t i = 0; i < size / kMiB; i++) {
    // The block number makes the blocks differ, so a chunk written at the wrong offset shows up in
    // a comparison or hash.
    block[0] = static_cast<uint64_t>(i);
    if (::write(fd.get(), block.data(), kMiB) != kMiB) std::abort();
  }
  if (durable) ::fsync(fd.get());
}

Run Measure(const std::function<int()>& child) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
  // otherwise run or be printed a second time.
  if (pid == 0) ::_exit(child());
  int status = 0;
  // wait4 reports the usage of this one child, so earlier runs do not add to its figures.
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Run r;
  r.wall = SecondsSince(start);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  r.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  r.rssKiB = ru.ru_maxrss;
  // A child ended by a signal has no exit code and is reported as -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Splits the variable at blanks and knows no quoting, so an argument of the wrapper cannot contain
// a space.
std::vector<std::string> Wrapped(std::vector<std::string> argv) {
  const char* wrap = std::getenv("TREL_BENCH_WRAP");
  if (!wrap) return argv;
  std::vector<std::string> out;
  std::istringstream words(wrap);
  for (std::string w; words >> w;) out.push_back(w);
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void Settle() {
  ::sync();
  ::sleep(5);
}

Run MeasureExec(const std::vector<std::string>& argv, const std::string& errFile) {
  // The child inherits unwritten output, and its freopen would flush it, printing it twice.
  std::fflush(stdout);
  std::fflush(stderr);
  return Measure([&] {
    std::vector<char*> args;
    // The pointers refer to the caller's strings, which outlive the call; execvp does not modify
    // them.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // 126 tells a failed redirection from a failed exec, which gives 127.
    if (!::freopen("/dev/null", "r", stdin) || !::freopen("/dev/null", "w", stdout) ||
        !::freopen(errFile.c_str(), "w", stderr))
      return 126;
    ::execvp(args[0], args.data());
    return 127;
  });
}

namespace {

// Steps run one after another: their times add up, the first failure is the status.
void addStep(Run& total, const Run& step) {
  total.wall += step.wall;
  total.cpu += step.cpu;
  // The steps do not overlap, so their peaks are not added.
  total.rssKiB = std::max(total.rssKiB, step.rssKiB);
  if (total.status == 0) total.status = step.status;
}

}  // namespace

DurablePeer RunDurablePeer(const std::vector<std::string>& urls,
                           const std::vector<std::string>& names, const std::string& dir,
                           const std::string& caFile) {
  const std::string list = dir + "/aria2c.list";
  std::vector<std::string> files;
  {
    // The enclosing block closes the stream, so the list is complete on disk before aria2c reads
    // it.
    std::ofstream out(list);
    for (size_t i = 0; i < urls.size(); i++) {
      // The indented line is an option for the URL above it: it sets the name under which the file
      // is then synced, hashed and removed.
      out << urls[i] << "\n  out=" << names[i] << "\n";
      files.push_back(dir + "/" + names[i]);
    }
  }
  Settle();
  DurablePeer peer;
  peer.fetch = MeasureExec({"aria2c", "-x8", "-s8", "-k16M", "--ca-certificate=" + caFile,
                            "--dir=" + dir, "--allow-overwrite=true", "--auto-file-renaming=false",
                            "--quiet=true", "-i", list});
  std::vector<std::string> sync = {"sync"}, digest = {"openssl", "dgst", "-sha1"};
  sync.insert(sync.end(), files.begin(), files.end());
  digest.insert(digest.end(), files.begin(), files.end());
  // Given file names, sync flushes those files rather than the whole system.
  peer.sync = MeasureExec(sync);
  peer.digest = MeasureExec(digest);
  for (const auto& f : files) std::filesystem::remove(f);
  std::filesystem::remove(list);
  return peer;
}

Run TransferOnly(const std::vector<std::string>& urls, const std::vector<int64_t>& sizes,
                 const std::string& caFile, const std::string& dir) {
  const std::string config = dir + "/curl.config";
  {
    // A range is an option of its whole group of URLs: `next` starts the next request's group,
    // which needs its own copy of every other option too.
    std::ofstream out(config);
    const char* sep = "";
    for (size_t i = 0; i < urls.size(); i++) {
      // A file of 40 MiB gives the ranges 0-16777215, 16777216-33554431 and 33554432-41943039:
      // both ends are inclusive, hence the -1. An empty file gives no request.
      for (int64_t from = 0; from < sizes[i]; from += 16 * kMiB) {
        out << sep << "url = \"" << urls[i] << "\"\nrange = \"" << from << "-"
            << std::min(sizes[i], from + 16 * kMiB) - 1 << "\"\noutput = \"/dev/null\"\ncacert = \""
            << caFile << "\"\nfail\nsilent\nshow-error\n";
        sep = "next\n";
      }
    }
  }
  Run r = MeasureExec({"curl", "--parallel", "--parallel-max", "8", "--config", config},
                      dir + "/curl.err");
  if (r.status != 0) {
    std::ifstream err(dir + "/curl.err");
    std::fprintf(stderr, "curl: %s\n",
                 std::string(std::istreambuf_iterator<char>(err), {}).c_str());
  }
  std::filesystem::remove(config);
  std::filesystem::remove(dir + "/curl.err");
  return r;
}

Run SyncWrite(const std::vector<std::string>& sources, const std::string& dir) {
  Settle();
  // addStep takes a step's status only while the total is 0, so the total has to start there.
  Run total{.status = 0};
  // Removed only at the end: each dd writes into fresh pages as the peer and trel do.
  for (size_t i = 0; i < sources.size(); i++) {
    const std::string out = dir + "/dd." + std::to_string(i);
    addStep(total,
            MeasureExec({"dd", "if=" + sources[i], "of=" + out, "bs=16M", "conv=fdatasync"}));
  }
  for (size_t i = 0; i < sources.size(); i++)
    std::filesystem::remove(dir + "/dd." + std::to_string(i));
  return total;
}

void PrintDurableComparison(double trelWall, const DurablePeer& peer, const Run& dd,
                            const Run& transfer, int64_t size) {
  std::printf(
      "durable peer: aria2c -x8 -s8 -k16M %.2f s + sync %.2f s + openssl dgst -sha1 %.2f "
      "s = %.2f s%s\n",
      peer.fetch.wall, peer.sync.wall, peer.digest.wall, peer.Wall(), peer.Ok() ? "" : " (FAILED)");
  std::printf("disk: dd bs=16M conv=fdatasync %.2f s (%.0f MB/s)%s\n", dd.wall,
              static_cast<double>(size) / dd.wall / 1e6, dd.status == 0 ? "" : " (FAILED)");
  std::printf("transfer alone: curl --parallel-max 8, 16 MiB ranges to /dev/null %.2f s%s\n",
              transfer.wall, transfer.status == 0 ? "" : " (FAILED)");
  // The slower of the two is the yardstick for a durable download: with dd at 8 s and the transfer
  // at 10 s, 11 s for trel prints 1.10x.
  const double floor = std::max(dd.wall, transfer.wall);
  std::printf(
      "trel %.2f s: %.2fx the durable peer (goal <= 0.6), %.2fx max(dd, transfer) = "
      "%.2f s (goal <= 1.1)\n",
      trelWall, trelWall / peer.Wall(), trelWall / floor, floor);
}

std::string LoadAverage() {
  // The -1 values are what gets printed if the load cannot be read.
  double load[3] = {-1, -1, -1};
  ::getloadavg(load, 3);
  char text[64];
  std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

void Print(const char* who, const Run& r, int64_t size) {
  std::printf("%-8s wall %7.2f s  %6.2f GB/s  cpu %7.2f s  peak rss %7.1f MiB  exit %d\n", who,
              r.wall, static_cast<double>(size) / r.wall / 1e9, r.cpu,
              static_cast<double>(r.rssKiB) / 1024, r.status);
}

namespace {

// The value of the field `name` (with its colon) of /proc/<pid>/status in KiB; -1 without it.
long statusKiB(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The match must be at the start of the line; stol then skips the blanks and stops before the
    // unit.
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return -1;
}

}  // namespace

// The kernel's high-water mark, to be read while the process still runs: its memory fields are
// gone once it has exited.
long PeakRssKiB(pid_t pid) { return statusKiB(pid, "VmHWM:"); }

long RssKiB(pid_t pid) { return statusKiB(pid, "VmRSS:"); }

double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return -1;
  // The command name in parentheses may hold blanks: the fields are counted after its end.
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::string field;
  double ticks = 0;
  // The first field after the name is number 3, the state, so 14 and 15 are user and system time.
  // At 100 ticks a second, 150 and 50 ticks make 2 s.
  for (int i = 3; i <= 15 && fields >> field; i++) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double SecondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Starts the service with its standard output going to `out` and takes the first line written
// there as its URL. The pid is returned even without a URL, so that the caller can stop the
// process.
std::pair<pid_t, std::string> StartLinkService(const std::string& sim, const std::string& root,
                                               const std::string& filesUrl,
                                               const std::string& out) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::freopen(out.c_str(), "w", stdout);
    ::execl(sim.c_str(), sim.c_str(), "link-service", root.c_str(), "--files-url", filesUrl.c_str(),
            "--link", "bench", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // 6000 tries 50 ms apart wait about five minutes.
  for (int i = 0; i < 6000; ++i) {
    std::ifstream in(out);
    std::string line;
    // getline also returns a line that is still being written, but then it hits the end of the
    // file and good() is false. Only a line ended by a newline is accepted.
    if (std::getline(in, line) && !line.empty() && in.good()) return {pid, line};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {pid, ""};
}

}  // namespace trel::bench

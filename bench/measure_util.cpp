#include "measure_util.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include "base/unique_fd.hpp"

namespace trel::bench {

void WriteContent(const std::string& path, int64_t size, bool durable) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> block(kMiB / 8);
  for (auto& w : block) w = rng();
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  for (int64_t i = 0; i < size / kMiB; i++) {
    block[0] = static_cast<uint64_t>(i);
    if (::write(fd.get(), block.data(), kMiB) != kMiB) std::abort();
  }
  if (durable) ::fsync(fd.get());
}

Run Measure(const std::function<int()>& child) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Run r;
  r.wall = SecondsSince(start);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  r.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  r.rssKiB = ru.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

void Print(const char* who, const Run& r, int64_t size) {
  std::printf("%-8s wall %7.2f s  %6.2f GB/s  cpu %7.2f s  peak rss %7.1f MiB  exit %d\n", who,
              r.wall, static_cast<double>(size) / r.wall / 1e9, r.cpu,
              static_cast<double>(r.rssKiB) / 1024, r.status);
}

long PeakRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double SecondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace trel::bench

// `trel download -p 8` of a link against `aria2c -x8 -s8 -k16M` fetching the same files, in the
// same run: a package of four tracks (4 GiB by default) served by a local nginx over HTTPS, the
// link handed out by trel-sim's link service. trel's time includes hashing every file; aria2c
// only fetches. Prints wall time and peak RSS of each and the ratio.
//
//   trel-link-bench <trel> <trel-sim> [total-MiB=4096]
//
// Needs TREL_SOURCE_DIR (for the nginx configuration template), nginx and aria2c.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "measure_util.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/nginx.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace {

using namespace trel;
using bench::kMiB;

// Runs argv in a child (its standard error to `errFile`) and measures it as the kernel accounts it.
bench::Run measure(const std::vector<std::string>& argv, const std::string& errFile = "/dev/null") {
  std::fflush(stdout);
  return bench::Measure([&] {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::freopen(errFile.c_str(), "w", stderr);
    ::freopen("/dev/null", "w", stdout);
    ::execvp(args[0], args.data());
    return 127;
  });
}

// Starts the link service; its first output line is its URL.
std::pair<pid_t, std::string> startSim(const std::string& sim, const std::string& root,
                                       const std::string& files, const std::string& out) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::freopen(out.c_str(), "w", stdout);
    ::execl(sim.c_str(), sim.c_str(), "link-service", root.c_str(), "--files-url", files.c_str(),
            "--link", "bench", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 6000; ++i) {
    std::ifstream in(out);
    std::string line;
    if (std::getline(in, line) && !line.empty() && in.good()) return {pid, line};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {pid, ""};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: trel-link-bench <trel> <trel-sim> [total-MiB]\n");
    return 2;
  }
  const std::string trelBin = argv[1], simBin = argv[2];
  const int64_t total = (argc > 3 ? std::atoll(argv[3]) : 4096) * kMiB;
  testkit::TempDir dir;
  ::chmod(dir.Root().c_str(), 0755);
  for (const char* d : {"www", "nginx", "trel", "aria2c"}) ::mkdir(dir.Path(d).c_str(), 0755);

  testkit::DCPBuilder package(dir.Path("www/pkg"));
  const std::vector<int64_t> sizes = {total * 3 / 8, total / 4, total / 4, total / 8};
  for (size_t i = 0; i < sizes.size(); ++i) {
    package.AddTrack(
        {.path = "track_" + std::to_string(i + 1) + ".mxf", .size = sizes[i], .seed = i + 1});
  }
  if (!package.Write()) return 2;

  testkit::TestCA ca(dir.Root());
  auto cert = ca.IssueServer();
  auto nginx = testkit::Nginx::Start({.root = dir.Path("www"),
                                      .prefix = dir.Path("nginx"),
                                      .certFile = cert.certFile,
                                      .keyFile = cert.keyFile,
                                      .workers = 8});
  if (!nginx) {
    std::fprintf(stderr, "%s\n", nginx.error().What().c_str());
    return 2;
  }
  auto [simPid, simURL] =
      startSim(simBin, dir.Path("www"), (*nginx)->HttpsURL(), dir.Path("sim.out"));
  if (simURL.empty()) return 2;
  setenv("SSL_CERT_FILE", ca.CertFile().c_str(), 1);

  // The same files for aria2c, from the same server.
  std::ofstream list(dir.Path("aria2c.list"));
  for (const auto& e : std::filesystem::directory_iterator(dir.Path("www/pkg"))) {
    list << (*nginx)->HttpsURL() << "/pkg/" << e.path().filename().string() << "\n";
  }
  list.close();

  std::printf("link of %lld MiB (4 tracks + documents) over HTTPS from nginx\n",
              static_cast<long long>(total / kMiB));
  // TREL_BENCH_LOG names a file that receives trel's log, for a look at where the time goes.
  const char* logFile = std::getenv("TREL_BENCH_LOG");
  bench::Run trel =
      measure({trelBin, "download", "-l", "bench", "-d", dir.Path("trel"), "-u", simURL, "-p", "8"},
              logFile ? logFile : "/dev/null");
  bench::Run aria = measure({"aria2c", "-x8", "-s8", "-k16M", "--ca-certificate=" + ca.CertFile(),
                             "--dir=" + dir.Path("aria2c"), "--file-allocation=prealloc",
                             "--allow-overwrite=true", "--auto-file-renaming=false", "--quiet=true",
                             "-i", dir.Path("aria2c.list")});
  ::kill(simPid, SIGTERM);
  ::waitpid(simPid, nullptr, 0);
  bench::Print("trel", trel, total);
  bench::Print("aria2c", aria, total);
  std::printf(
      "wall ratio %.3f (target <= 0.45, trel's hashing included), trel peak rss %.1f MiB (target < "
      "64)\n",
      trel.wall / aria.wall, static_cast<double>(trel.rssKiB) / 1024);
  return trel.status == 0 && aria.status == 0 && trel.wall <= 0.45 * aria.wall &&
                 trel.rssKiB < 64 * 1024
             ? 0
             : 1;
}

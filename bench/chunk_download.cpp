// Chunk download against aria2c: one large file from a local nginx over HTTPS, fetched by 8
// parallel DownloadChunkToFile workers into one preallocated file and by `aria2c -x8 -s8 -k16M`, in
// the same run on the same data. Prints wall time, CPU time and peak RSS of each, and ratios.
//
//   trel-chunk-bench [size-in-MiB=4096] [chunk-MiB=16]
//
// Needs TREL_SOURCE_DIR (for the nginx configuration template), nginx and aria2c.
#include "helpers/chunk_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/path.hpp"
#include "base/tasks.hpp"
#include "base/unique_fd.hpp"
#include "measure_util.hpp"
#include "ranger/byte_range.hpp"
#include "testkit/nginx.hpp"
#include "testkit/test_ca.hpp"

namespace {

using namespace trel;
using bench::kMiB;

// Reads both files in step, 4 MiB at a time, and stops at the first difference. A file that cannot
// be opened counts as different.
bool sameContent(const std::string& a, const std::string& b) {
  base::UniqueFd fa(::open(a.c_str(), O_RDONLY)), fb(::open(b.c_str(), O_RDONLY));
  std::vector<char> ba(4 * kMiB), bb(4 * kMiB);
  bool same = fa && fb;
  while (same) {
    ssize_t na = ::read(fa.get(), ba.data(), ba.size()),
            nb = ::read(fb.get(), bb.data(), bb.size());
    // The order of the tests matters: a failed read gives -1 on both sides, which is equal, and
    // must be refused before the cast to size_t turns it into a huge length for memcmp.
    same = na == nb && na >= 0 && std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) == 0;
    // Both files ended together, so `same` stays true. Without this exit two equal files would
    // keep the loop running, since comparing zero bytes succeeds.
    if (na <= 0) break;
  }
  return same;
}

// Measures `child` in a forked process once the machine has settled: neither tool pays for the
// other's (or the data's) write-back, nor writes into pages the other has just freed.
bench::Run measure(const std::function<int()>& child) {
  bench::Settle();
  return bench::Measure(child);
}

// Runs inside the forked child, so the return value becomes the exit status: 0 for success, 1 when
// a chunk failed, 2 when the file could not be prepared.
int trelDownload(const std::string& url, const std::string& dest, int64_t size, int64_t chunk) {
  // The descriptor is needed only to allocate the blocks and closes with this statement; the
  // workers get the path. posix_fallocate returns an error number rather than -1, and a size of 0
  // is an error to it.
  if (base::UniqueFd fd(::open(dest.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
      !fd || ::posix_fallocate(fd.get(), 0, size) != 0)
    return 2;
  auto client = helpers::http::NewCDNClient();
  base::BoundedPool pool(8);
  for (const auto& r : ranger::ChunkPlan(size, chunk)) {
    // `r` is copied because the loop variable is gone by the time a worker may run the task. The
    // other captures are references, which hold because Wait is called before these locals end.
    pool.Submit([&, r] {
      return helpers::DownloadChunkToFile(*client, url, r.From, r.To, r.Index, dest,
                                          base::DirName(dest));
    });
  }
  auto st = pool.Wait();
  if (!st) std::fprintf(stderr, "trel: %s\n", st.error().What().c_str());
  return st ? 0 : 1;
}

// Returns only if the exec fails, with the 127 that shells use for a command that could not be
// run.
int aria2c(const std::string& url, const std::string& dir, const std::string& ca) {
  std::string caArg = "--ca-certificate=" + ca;
  std::string dirArg = "--dir=" + dir;
  ::execlp("aria2c", "aria2c", "-x8", "-s8", "-k16M", caArg.c_str(), dirArg.c_str(),
           "--out=aria2c.bin", "--file-allocation=prealloc", "--allow-overwrite=true",
           "--auto-file-renaming=false", "--quiet=true", url.c_str(), static_cast<char*>(nullptr));
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size = (argc > 1 ? std::atoll(argv[1]) : 4096) * kMiB;
  int64_t chunk = (argc > 2 ? std::atoll(argv[2]) : 16) * kMiB;
  // mkdtemp replaces the X's in place, so the string must be writable and holds the real path
  // afterwards.
  std::string root = (std::filesystem::temp_directory_path() / "trel-chunk-bench-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) return 2;
  ::chmod(root.c_str(), 0755);
  for (const char* d : {"/www", "/nginx", "/out"}) ::mkdir((root + d).c_str(), 0755);
  // Stays 1 when nginx does not start, so that a benchmark that measured nothing does not pass.
  int rc = 1;
  {
    // This scope ends the CA and nginx objects before the directory holding their files is
    // removed.
    testkit::TestCA ca(root);
    auto cert = ca.IssueServer();
    bench::WriteContent(root + "/www/big.bin", size, /*durable=*/true);
    auto nginx = testkit::Nginx::Start({.root = root + "/www",
                                        .prefix = root + "/nginx",
                                        .certFile = cert.certFile,
                                        .keyFile = cert.keyFile,
                                        .workers = 8});
    if (!nginx) {
      std::fprintf(stderr, "%s\n", nginx.error().What().c_str());
    } else {
      std::string url = (*nginx)->HttpsURL() + "/big.bin";
      // Set before the forks, so that the child running trel inherits it; aria2c gets the same CA
      // as an option.
      setenv("SSL_CERT_FILE", ca.CertFile().c_str(), 1);
      std::printf("%lld MiB over HTTPS from nginx, 8 connections, %lld MiB chunks\n",
                  static_cast<long long>(size / kMiB), static_cast<long long>(chunk / kMiB));
      std::string dest = root + "/out/trel.bin";
      bench::Run trel = measure([&] { return trelDownload(url, dest, size, chunk); });
      // Compared in the parent after the measurement, so the reading adds nothing to trel's times.
      bool trelSame = trel.status == 0 && sameContent(dest, root + "/www/big.bin");
      ::unlink(dest.c_str());
      bench::Run aria = measure([&] { return aria2c(url, root + "/out", ca.CertFile()); });
      bool ariaSame =
          aria.status == 0 && sameContent(root + "/out/aria2c.bin", root + "/www/big.bin");
      bench::Print("trel", trel, size);
      bench::Print("aria2c", aria, size);
      std::printf("identical copies: trel %s, aria2c %s\n", trelSame ? "yes" : "NO",
                  ariaSame ? "yes" : "NO");
      std::printf(
          "wall ratio %.3f (target <= 0.35), cpu ratio %.3f (target <= 1), trel peak rss %.1f MiB "
          "(target < 64)\n",
          trel.wall / aria.wall, trel.cpu / aria.cpu, static_cast<double>(trel.rssKiB) / 1024);
      // Passes only if both copies are identical and each target holds. With aria2c at 10 s, trel
      // may take up to 3.5 s; a peak of 65535 KiB passes and 65536 KiB does not.
      rc = trelSame && ariaSame && trel.wall <= 0.35 * aria.wall && trel.cpu <= aria.cpu &&
                   trel.rssKiB < long{64} * 1024
               ? 0
               : 1;
    }
  }
  std::filesystem::remove_all(root);
  return rc;
}

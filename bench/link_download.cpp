// `trel download -p 8` of a link against the durable peer, in the same run on the same files: a
// package of four tracks (4 GiB by default) served by a local nginx over HTTPS, the link handed
// out by trel-sim's link service. trel makes every chunk durable before recording it and hashes
// every file, so the peer does the same: `aria2c -x8 -s8 -k16M`, `sync` of the files, `openssl
// dgst -sha1`; beside it the disk's own synchronous write of the same bytes (dd conv=fdatasync)
// and the transfer alone (curl, 16 MiB ranges, 8 at a time, into /dev/null), which trel should
// take at most 1.1 times as long as. Each round runs dd, the peer, the transfer and trel in turn;
// prints every round with the load average.
//
//   trel-link-bench <trel> <trel-sim> [total-MiB=4096] [rounds=3]
//
// Needs TREL_SOURCE_DIR (for the nginx configuration template), nginx, aria2c, openssl, dd and
// curl. TREL_BENCH_WRAP puts a profiler before the trel command line (see measure_util.hpp);
// TREL_BENCH_VS=<another trel> measures that one beside trel and the transfer alone in each round
// instead of the peers.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "link_services.hpp"
#include "measure_util.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace trel;
using bench::kMiB;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: trel-link-bench <trel> <trel-sim> [total-MiB] [rounds]\n");
    return 2;
  }
  const std::string trelBin = argv[1], simBin = argv[2];
  const int64_t total = (argc > 3 ? std::atoll(argv[3]) : 4096) * kMiB;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  testkit::TempDir dir;
  ::chmod(dir.Root().c_str(), 0755);
  for (const char* d : {"www", "nginx", "peer", "dd"}) ::mkdir(dir.Path(d).c_str(), 0755);

  testkit::DCPBuilder package(dir.Path("www/pkg"));
  const std::vector<int64_t> sizes = {total * 3 / 8, total / 4, total / 4, total / 8};
  for (size_t i = 0; i < sizes.size(); ++i) {
    package.AddTrack(
        {.path = "track_" + std::to_string(i + 1) + ".mxf", .size = sizes[i], .seed = i + 1});
  }
  if (!package.Write()) return 2;

  const auto services = bench::LinkServices::Start(dir, simBin);
  if (!services) return 2;
  const std::string& simURL = services->URL();

  // The same files for the peer, from the same server.
  std::vector<std::string> urls, names, sources;
  std::vector<int64_t> fileSizes;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path("www/pkg"))) {
    names.push_back(e.path().filename().string());
    urls.push_back(services->FilesURL() + "/pkg/" + names.back());
    sources.push_back(e.path().string());
    fileSizes.push_back(static_cast<int64_t>(e.file_size()));
  }

  std::printf("link of %lld MiB (4 tracks + documents) over HTTPS from nginx, %d rounds\n",
              static_cast<long long>(total / kMiB), rounds);
  // TREL_BENCH_LOG names a file that receives trel's log, for a look at where the time goes.
  const char* logFile = std::getenv("TREL_BENCH_LOG");
  bool ok = true;
  auto runTrel = [&](const std::string& bin) {
    const std::string dest = dir.Path("trel");
    bench::Settle();
    const bench::Run r = bench::MeasureExec(
        bench::Wrapped({bin, "download", "-l", "bench", "-d", dest, "-u", simURL, "-p", "8"}),
        logFile ? logFile : "/dev/null");
    std::filesystem::remove_all(dest);
    return r;
  };
  auto transferAlone = [&] {
    bench::Settle();
    return bench::TransferOnly(urls, fileSizes, services->CAFile(), dir.Path("peer"));
  };
  // TREL_BENCH_VS names a second trel: each round then measures the two in turn (which one goes
  // first alternates) beside the transfer alone, to compare two builds on the same data in the
  // same run.
  if (const char* other = std::getenv("TREL_BENCH_VS")) {
    for (int round = 1; round <= rounds; round++) {
      std::printf("round %d, %s\n", round, bench::LoadAverage().c_str());
      const bench::Run transfer = transferAlone();
      bench::Run a, b;
      if (round % 2 == 1) {
        a = runTrel(trelBin);
        b = runTrel(other);
      } else {
        b = runTrel(other);
        a = runTrel(trelBin);
      }
      bench::Print("transfer", transfer, total);
      bench::Print("trel", a, total);
      bench::Print("vs", b, total);
      std::printf("to the transfer alone: trel %.2fx, vs %.2fx (goal <= 1.1)\n",
                  a.wall / transfer.wall, b.wall / transfer.wall);
      ok = ok && a.status == 0 && b.status == 0 && transfer.status == 0;
    }
    rounds = 0;
  }
  for (int round = 1; round <= rounds; round++) {
    std::printf("round %d, %s\n", round, bench::LoadAverage().c_str());
    const bench::Run dd = bench::SyncWrite(sources, dir.Path("dd"));
    const bench::DurablePeer peer =
        bench::RunDurablePeer(urls, names, dir.Path("peer"), services->CAFile());
    const bench::Run transfer = transferAlone();
    const bench::Run trel = runTrel(trelBin);
    bench::Print("trel", trel, total);
    bench::PrintDurableComparison(trel.wall, peer, dd, transfer, total);
    std::printf("trel %.2fx the transfer alone (goal <= 1.1)\n", trel.wall / transfer.wall);
    std::printf("trel peak rss %.1f MiB (goal <= 48), %s\n",
                static_cast<double>(trel.rssKiB) / 1024, bench::LoadAverage().c_str());
    ok = ok && trel.status == 0 && peer.Ok() && dd.status == 0 && transfer.status == 0;
  }
  return ok ? 0 : 1;
}

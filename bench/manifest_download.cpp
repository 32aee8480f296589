// The manifest agent against the durable peer: one large asset served by a local nginx over
// HTTPS, fetched and verified by `trel manifest` (against the simulated manifest API and
// download-link service) and, in the same run on the same file, by what gives the same guarantee:
// `aria2c -x8 -s8 -k16M`, `sync` of the file, `openssl dgst -sha1`; beside them the disk's own
// synchronous write of the same bytes (dd conv=fdatasync) and the transfer alone (curl, 16 MiB
// ranges, 8 at a time, into /dev/null). Each round runs dd, the peer, the transfer and trel in
// turn; prints every round with the load average, trel's ratios, its CPU time and peak RSS.
//
//   TREL_SOURCE_DIR=<repo> build/release/bench/trel-manifest-bench [size-in-MiB=4096] [rounds=3]
//
// trel and trel-sim are taken from TREL_BIN / TREL_SIM_BIN, else from the build tree beside this
// program. Needs nginx, aria2c, openssl, dd and curl. TREL_BENCH_SOAK and TREL_BENCH_MANY: see
// runSoak and runMany.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/hash.hpp"
#include "measure_util.hpp"
#include "testkit/background_process.hpp"
#include "testkit/nginx.hpp"

namespace {

namespace tt = trel::testkit;
namespace bench = trel::bench;
using Clock = std::chrono::steady_clock;
using bench::kMiB;
const std::string kAsset = "5a1e7c2b-0d3f-4e6a-9b8c-7d6e5f4a3b2c";
const std::string kAsset2 = "6b2f8d3c-1e4a-4f7b-8c9d-8e7f6a5b4c3d";

std::string program(const char* env, const std::string& rel) {
  if (const char* v = std::getenv(env)) return v;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / rel)
      .string();
}

bool waitFor(const std::string& path, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  struct stat st {};
  while (Clock::now() < end) {
    if (::lstat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// TREL_BENCH_SOAK=<generations>: one agent (polling every 200 ms) through that many
// generations instead of the rounds, each listing only the other of two assets of the same size in
// a package of its own, so that every generation deletes the last one's asset and package and
// fetches the other again. Prints the agent's resident size every 20 generations and its level
// and peak at the end: memory that the agent frees must come back, generation after generation.
template <typename Start, typename Publish>
bool runSoak(int generations, const std::string& work, int64_t size, const Start& startAgent,
             const Publish& publish) {
  const std::string assets[2] = {kAsset, kAsset2};
  bench::WriteContent(work + "/files/" + kAsset2, size, /*durable=*/false);
  const std::string packages[2] = {"0000000a-soak", "0000000b-soak"};
  const std::string folders[2] = {work + "/dcps/Bench_0000000a", work + "/dcps/Bench_0000000b"};
  publish(assets[0], packages[0]);
  auto agent = startAgent({{"TREL_TIME_SCALE", "0.001"}, {"DOWNLOAD_RETRY_AT", "200ms"}});
  if (!agent) return false;
  std::printf("soak: %d generations of a %.0f MiB asset, %s\n", generations, double(size) / kMiB,
              bench::LoadAverage().c_str());
  const auto start = Clock::now();
  long first = -1, most = 0;
  for (int g = 0; g < generations; g++) {
    const int now = g % 2, before = 1 - now;
    if (g > 0) publish(assets[now], packages[now]);
    auto end = Clock::now() + std::chrono::minutes(2);
    struct stat st {};
    auto done = [&] {
      return ::lstat((folders[now] + "/asset.mxf").c_str(), &st) == 0 &&
             ::lstat((work + "/assets/" + assets[before]).c_str(), &st) != 0 &&
             ::lstat(folders[before].c_str(), &st) != 0;
    };
    while (!done() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done()) {
      std::fprintf(stderr, "generation %d did not finish; see %s/agent.err\n", g + 1, work.c_str());
      return false;
    }
    const long rss = bench::RssKiB(agent->Pid());
    if (first < 0) first = rss;
    most = std::max(most, rss);
    if ((g + 1) % 20 == 0 || g == 0)
      std::printf("generation %3d: rss %.1f MiB, %.1f s\n", g + 1, rss / 1024.0,
                  bench::SecondsSince(start));
  }
  std::printf(
      "rss after the first generation %.1f MiB, most after any %.1f MiB (goal <= 32), "
      "peak %.1f MiB, cpu %.2f s, %s\n",
      static_cast<double>(first) / 1024, static_cast<double>(most) / 1024,
      bench::PeakRssKiB(agent->Pid()) / 1024.0, bench::CpuSeconds(agent->Pid()),
      bench::LoadAverage().c_str());
  return most <= long{32} * 1024;
}

// TREL_BENCH_MANY=<assets>: instead of the rounds above, a manifest of that many assets, ten to a
// package, of sizes from 1 KiB to 1 MiB spread evenly on a log scale (the same every run), fetched
// by one agent until every package folder is complete; against it, in the same round, `aria2c -j16`
// of the same files followed by `sha1sum` of them. Which of the two goes first alternates.
template <typename Start>
bool runMany(int count, int rounds, const std::string& work, const std::string& filesUrl,
             const std::string& trustFile, const Start& startAgent) {
  std::string noise(2 << 20, '\0');
  uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  nlohmann::json manifest = {{"assets", nlohmann::json::object()},
                             {"assetMaps", nlohmann::json::array()}};
  std::ofstream list(work + "/many.list");
  std::vector<std::string> lastLinks;  // the last file of each package folder
  int64_t total = 0;
  for (int i = 0; i < count; i++) {
    const std::string id = fmt::format("{:08x}-0000-4000-8000-000000000000", i);
    const auto size = static_cast<int64_t>(1024 * std::pow(1024.0, double(i % 97) / 96));
    std::string data = noise.substr(static_cast<size_t>(i * 7919) % (noise.size() - size), size);
    std::memcpy(data.data(), &i, std::min<size_t>(sizeof i, data.size()));  // no two alike
    std::ofstream(work + "/files/" + id, std::ios::binary) << data;
    manifest["assets"][id] = {{"size", size},
                              {"hash", trel::helpers::HashFile(work + "/files/" + id).value()}};
    list << filesUrl << "/" << id << "\n";
    total += size;
    if (i % 10 == 0) {
      const std::string pkg = fmt::format("{:08x}-1111-4222-8333-444455556666", i / 10);
      manifest["assetMaps"].push_back(
          {{"id", pkg}, {"annotationText", "P"}, {"assetPaths", nlohmann::json::object()}});
      lastLinks.push_back(fmt::format("{}/dcps/P_{:08x}/", work, i / 10));
    }
    const std::string name = fmt::format("f{}.bin", i % 10);
    manifest["assetMaps"].back()["assetPaths"][name] = id;
    lastLinks.back() = lastLinks.back().substr(0, lastLinks.back().rfind('/') + 1) + name;
  }
  list.close();
  std::ofstream(work + "/manifest.json") << manifest.dump();
  std::printf("%d assets in %zu packages, %.0f MiB over HTTPS from nginx, %d rounds\n", count,
              lastLinks.size(), double(total) / kMiB, rounds);

  auto runPeer = [&] {
    std::filesystem::remove_all(work + "/peer");
    std::filesystem::create_directories(work + "/peer");
    bench::Settle();
    bench::Run fetch = bench::MeasureExec({"aria2c", "-j16", "--ca-certificate=" + trustFile,
                                           "--dir=" + work + "/peer", "--allow-overwrite=true",
                                           "--auto-file-renaming=false", "--quiet=true", "-i",
                                           work + "/many.list"});
    bench::Run digest = bench::MeasureExec(
        {"sh", "-c", "find '" + work + "/peer' -type f -print0 | xargs -0 sha1sum"});
    std::printf("aria2c -j16 %.2f s + sha1sum %.2f s = %.2f s\n", fetch.wall, digest.wall,
                fetch.wall + digest.wall);
    return fetch.status == 0 && digest.status == 0 ? fetch.wall + digest.wall : -1.0;
  };
  auto runTrel = [&] {
    bench::Settle();
    const auto start = Clock::now();
    auto agent = startAgent({});
    if (!agent) return -1.0;
    size_t next = 0;  // packages before this one are complete
    struct stat st {};
    while (next < lastLinks.size() && bench::SecondsSince(start) < 1800) {
      if (::lstat(lastLinks[next].c_str(), &st) == 0) {
        next++;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    const double wall = bench::SecondsSince(start);
    std::printf("trel manifest %.2f s, cpu %.2f s, peak RSS %.1f MiB (goal <= 64)\n", wall,
                bench::CpuSeconds(agent->Pid()), bench::PeakRssKiB(agent->Pid()) / 1024.0);
    // Ended by SIGTERM rather than SIGKILL, so that a profiler in TREL_BIN writes what it saw.
    agent->Kill(SIGTERM);
    (void)agent->Wait();
    agent.reset();
    std::filesystem::remove_all(work + "/dcps");
    std::filesystem::remove_all(work + "/assets");
    return next == lastLinks.size() ? wall : -1.0;
  };
  bool ok = true;
  for (int round = 1; round <= rounds && ok; round++) {
    std::printf("round %d, %s\n", round, bench::LoadAverage().c_str());
    double peer = 0, ours = 0;
    if (round % 2 == 1) {
      peer = runPeer();
      ours = runTrel();
    } else {
      ours = runTrel();
      peer = runPeer();
    }
    ok = peer > 0 && ours > 0;
    if (ok)
      std::printf("trel / peer %.2f (goal <= 1.0), %s\n", ours / peer,
                  bench::LoadAverage().c_str());
  }
  return ok;
}

}  // namespace

// A benchmark run by hand: an exception that ends it is reported by terminate, which is enough.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  const int64_t size = (argc > 1 ? std::atoll(argv[1]) : 4096) * kMiB;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string trel = program("TREL_BIN", "src/cmd/trel/trel");
  const std::string sim = program("TREL_SIM_BIN", "tools/sim/trel-sim");
  const char* tmp = std::getenv("TMPDIR");
  std::string work = std::string(tmp != nullptr ? tmp : "/tmp") + "/trel-manifest-bench.XXXXXX";
  if (!::mkdtemp(work.data())) return 1;
  // Gigabytes of data live here: gone on every way out of main, kept only when asked.
  struct RemovedAtExit {
    const std::string& dir;
    ~RemovedAtExit() {
      if (std::getenv("TREL_BENCH_KEEP")) {
        std::printf("kept %s (agent log: agent.err)\n", dir.c_str());
      } else {
        std::filesystem::remove_all(dir);
      }
    }
  } removed{work};
  ::chmod(work.c_str(), 0755);
  for (const char* d : {"/files", "/sim", "/nginx", "/peer", "/dd"})
    ::mkdir((work + d).c_str(), 0755);
  std::string hash;  // of the one large asset, which the many-assets mode does not need
  if (!std::getenv("TREL_BENCH_MANY")) {
    bench::WriteContent(work + "/files/" + kAsset, size, /*durable=*/false);
    hash = trel::helpers::HashFile(work + "/files/" + kAsset).value();
  }

  auto api = tt::BackgroundProcess::Start(
      {.argv = {sim, "manifest-api", "--dir", work + "/sim", "--manifest", work + "/manifest.json",
                "--statuses", work + "/statuses.log", "--url-file", work + "/api.json"}},
      work + "/api.out", work + "/api.err");
  if (!api || !waitFor(work + "/api.json", std::chrono::seconds(20))) return 1;
  auto urls = nlohmann::json::parse(std::ifstream(work + "/api.json"));
  auto nginx = tt::Nginx::Start({.root = work + "/files",
                                 .prefix = work + "/nginx",
                                 .certFile = urls["serverCert"],
                                 .keyFile = urls["serverKey"],
                                 .workers = 4});
  if (!nginx) {
    std::fprintf(stderr, "nginx: %s\n", nginx.error().What().c_str());
    return 1;
  }
  auto links = tt::BackgroundProcess::Start(
      {.argv = {sim, "download-links", "--files", (*nginx)->HttpsURL(), "--token", "bench",
                "--url-file", work + "/links.url"}},
      work + "/links.out", work + "/links.err");
  if (!links || !waitFor(work + "/links.url", std::chrono::seconds(20))) return 1;
  std::ifstream linkFile(work + "/links.url");
  std::string linkUrl((std::istreambuf_iterator<char>(linkFile)), std::istreambuf_iterator<char>());
  auto startAgent = [&](std::map<std::string, std::optional<std::string>> env) {
    env.insert({{"CA_URL", urls["caUrl"].get<std::string>()},
                {"KEY_URI", work + "/key.pem"},
                {"MANIFEST_STATUS_API_URL", urls["statusUrl"].get<std::string>()},
                {"DOWNLOAD_LINK_URL", linkUrl},
                {"DOWNLOAD_LINK_TOKEN", "bench"},
                {"SSL_CERT_FILE", urls["trustFile"].get<std::string>()}});
    return tt::BackgroundProcess::Start(
        {.argv = {trel, "manifest", "-dcpDir", work + "/dcps", "-assetDir", work + "/assets"},
         .env = std::move(env)},
        work + "/agent.out", work + "/agent.err");
  };
  // The manifest of one package holding `asset`, written where the manifest API reads it.
  auto publish = [&](const std::string& asset, const std::string& packageId) {
    nlohmann::json manifest = {{"assets", {{asset, {{"size", size}, {"hash", hash}}}}},
                               {"assetMaps",
                                {{{"id", packageId},
                                  {"annotationText", "Bench"},
                                  {"assetPaths", {{"asset.mxf", asset}}}}}}};
    std::ofstream(work + "/manifest.json.new") << manifest.dump();
    std::filesystem::rename(work + "/manifest.json.new", work + "/manifest.json");
  };
  if (const char* many = std::getenv("TREL_BENCH_MANY")) {
    return runMany(std::atoi(many), rounds, work, (*nginx)->HttpsURL(),
                   urls["trustFile"].get<std::string>(), startAgent)
               ? 0
               : 1;
  }
  if (const char* soak = std::getenv("TREL_BENCH_SOAK")) {
    return runSoak(std::atoi(soak), work, size, startAgent, publish) ? 0 : 1;
  }
  publish(kAsset, "00000000-bench");

  std::printf("asset %.0f MiB over HTTPS from nginx, %d rounds\n", double(size) / kMiB, rounds);
  bool ok = true;
  for (int round = 1; round <= rounds && ok; round++) {
    std::printf("round %d, %s\n", round, bench::LoadAverage().c_str());
    const bench::Run dd = bench::SyncWrite({work + "/files/" + kAsset}, work + "/dd");
    const bench::DurablePeer peer =
        bench::RunDurablePeer({(*nginx)->HttpsURL() + "/" + kAsset}, {"asset.mxf"}, work + "/peer",
                              urls["trustFile"].get<std::string>());
    const bench::Run transfer =
        bench::TransferOnly({(*nginx)->HttpsURL() + "/" + kAsset}, {size},
                            urls["trustFile"].get<std::string>(), work + "/peer");
    bench::Settle();
    auto start = Clock::now();
    auto agent = startAgent({});
    // The package link appears only after the whole asset was fetched and its hash matched.
    bool done = agent && waitFor(work + "/dcps/Bench_00000000/asset.mxf", std::chrono::minutes(10));
    double ours = bench::SecondsSince(start);
    long rss = agent ? bench::PeakRssKiB(agent->Pid()) : -1;
    double cpu = agent ? bench::CpuSeconds(agent->Pid()) : -1;
    agent.reset();
    if (!done) std::fprintf(stderr, "trel did not finish; see %s/agent.err\n", work.c_str());
    std::filesystem::remove_all(work + "/dcps");
    std::filesystem::remove_all(work + "/assets");
    bench::PrintDurableComparison(ours, peer, dd, transfer, size);
    std::printf("trel cpu %.2f s, peak RSS %.1f MiB (goal < 64), %s\n", cpu,
                static_cast<double>(rss) / 1024, bench::LoadAverage().c_str());
    ok = done && peer.Ok() && dd.status == 0 && transfer.status == 0;
  }
  return ok ? 0 : 1;
}

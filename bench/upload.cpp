// Upload against `curl -T`: one large asset sent to a local nginx over HTTPS, by `trel upload`
// (chunks of 16 MiB from pre-signed URLs, default workers) and by `curl -T` of the same file, in
// the same run, twice each in turn. The store, validator and Pellum are a scripted fake in this
// process; nginx answers every PUT under /sink/ and drops its body. Prints wall time, throughput,
// CPU time and peak RSS of each run, and the ratios.
//
//   trel-upload-bench <trel binary> [size-in-MiB=4096]
//
// Needs TREL_SOURCE_DIR (for the nginx configuration template), nginx and curl.
#include "models/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "measure_util.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/nginx.hpp"
#include "testkit/test_ca.hpp"

namespace {

using namespace trel;
using bench::kMiB;

// Size of the chunks the scripted store hands out, and the unit in which main works out how many
// PUTs to expect.
constexpr int64_t kChunk = 16 * kMiB;
// Chunk URLs per page: 4096 MiB is 256 chunks, so two full pages.
constexpr int64_t kPage = 128;

// The store's side of one upload of `asset`: every chunk URL leads into nginx's sink, a page at a
// time, and the pages end after the last chunk.
void scriptStore(testkit::FakeHttpServer& store, const std::string& sink, const std::string& asset,
                 int64_t size) {
  auto json = [](const nlohmann::ordered_json& j) { return testkit::Reply::JSON(j.dump()); };
  store.Handle("POST", "/library/dcp/schema-validator", [json](const testkit::RecordedRequest&) {
    return json(models::ValidatorResponse{.Standard = "SMPTE", .IsValid = true});
  });
  store.Handle("POST", "/pellum/v1/compositions",
               [json](const testkit::RecordedRequest&) { return json(models::UploadId{"cpl"}); });
  store.Handle("POST", "/pellum/v1/dcp/uploads", [json](const testkit::RecordedRequest&) {
    return json(nlohmann::ordered_json::object());
  });
  store.Handle("POST", "/store/api/v2/uploads",
               [json](const testkit::RecordedRequest&) { return json(models::UploadId{"U"}); });
  // array() keeps the single asset inside a JSON array. The handler below copies `assets`, because
  // it answers requests after this function has returned.
  const nlohmann::ordered_json assets = nlohmann::ordered_json::array({models::AssetsList{
      .UploadID = "U", .ID = asset, .Size = size, .Path = "reel.mxf", .Status = "uploading"}});
  store.Handle("GET", "/store/api/v1/uploads/U/assets", [assets](const testkit::RecordedRequest&) {
    return testkit::Reply::JSON(assets.dump());
  });
  std::vector<testkit::Reply> pages;
  nlohmann::ordered_json page = nlohmann::ordered_json::array();
  // For 40 MiB the offsets are 0, 16 and 32 MiB and the sizes 16, 16 and 8 MiB.
  for (int64_t offset = 0; offset < size; offset += kChunk) {
    page.push_back(models::ChunkUrl{.UploadUrl = sink + "/sink/" + std::to_string(offset / kChunk),
                                    .Offset = offset,
                                    .Size = std::min(kChunk, size - offset)});
    // A page closes when it is full or holds the last chunk. Both can hold at once: 2048 MiB is
    // exactly 128 chunks and gives one page, with no empty one made by the loop.
    if (static_cast<int64_t>(page.size()) == kPage || offset + kChunk >= size) {
      pages.push_back(testkit::Reply::JSON(page.dump()));
      page = nlohmann::ordered_json::array();
    }
  }
  pages.push_back(testkit::Reply::JSON("[]"));
  store.Script("GET", "/store/api/v1/uploads/U/assets/" + asset + "/chunks", pages);
}

// Meant for the child of bench::Measure: execl replaces the process, so the return is reached only
// when it fails, and the changed environment and stderr never touch the benchmark itself.
int trelUpload(const std::string& trel, const std::string& pkg, const std::string& store) {
  ::setenv("TREL_ASSET_LIBRARY_URL", (store + "/library").c_str(), 1);
  if (int fd = ::open("/dev/null", O_WRONLY); fd >= 0) ::dup2(fd, 2);
  // These prefixes, with /library above, must match the paths that scriptStore handles.
  const std::string su = store + "/store", pellum = store + "/pellum";
  ::execl(trel.c_str(), trel.c_str(), "upload", "-t", "bench-token", "-p", pkg.c_str(), "-q", "-su",
          su.c_str(), "-u", pellum.c_str(), static_cast<char*>(nullptr));
  return 127;
}

// Also replaces the child. --fail turns an HTTP error status into a non-zero exit, which main's
// status check relies on; without it a refused PUT would count as a good run.
int curlUpload(const std::string& file, const std::string& url, const std::string& ca) {
  ::execlp("curl", "curl", "-sS", "--fail", "--cacert", ca.c_str(), "-T", file.c_str(), "-o",
           "/dev/null", url.c_str(), static_cast<char*>(nullptr));
  return 127;
}

}  // namespace

// A benchmark run by hand: an exception that ends it is reported by terminate, which is enough.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  if (argc < 2) {
    std::fprintf(stderr, "usage: trel-upload-bench <trel binary> [size-in-MiB=4096]\n");
    return 2;
  }
  const std::string trel = std::filesystem::absolute(argv[1]).string();
  const int64_t size = (argc > 2 ? std::atoll(argv[2]) : 4096) * kMiB;
  std::string root = (std::filesystem::temp_directory_path() / "trel-upload-bench-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) return 2;
  ::chmod(root.c_str(), 0755);
  for (const char* d : {"/www", "/nginx"}) ::mkdir((root + d).c_str(), 0755);
  int rc = 1;
  {
    testkit::TestCA ca(root);
    auto cert = ca.IssueServer();
    testkit::DCPBuilder pkg(root + "/pkg");
    pkg.AddCPL("Bench");
    const std::string asset = pkg.AddTrack({.path = "reel.mxf", .size = size}).substr(9);
    if (!pkg.Write()) return 2;
    ::sync();
    auto nginx = testkit::Nginx::Start({.root = root + "/www",
                                        .prefix = root + "/nginx",
                                        .certFile = cert.certFile,
                                        .keyFile = cert.keyFile,
                                        .accessLog = true,
                                        .workers = 8});
    if (!nginx) {
      std::fprintf(stderr, "%s\n", nginx.error().What().c_str());
      return 1;
    }
    ::setenv("SSL_CERT_FILE", ca.CertFile().c_str(), 1);
    std::printf(
        "%lld MiB to nginx over HTTPS: trel upload (%lld MiB chunks, default workers) and "
        "curl -T\n",
        static_cast<long long>(size / kMiB), static_cast<long long>(kChunk / kMiB));
    std::vector<bench::Run> trels, curls;
    for (int round = 0; round < 2; ++round) {
      testkit::FakeHttpServer store;
      scriptStore(store, (*nginx)->HttpsURL(), asset, size);
      std::fflush(stdout);
      trels.push_back(bench::Measure([&] { return trelUpload(trel, pkg.dir(), store.URL()); }));
      bench::Print("trel", trels.back(), size);
      std::fflush(stdout);
      curls.push_back(bench::Measure([&] {
        return curlUpload(pkg.dir() + "/reel.mxf", (*nginx)->HttpsURL() + "/sink/curl",
                          ca.CertFile());
      }));
      bench::Print("curl -T", curls.back(), size);
    }
    const std::string log = (*nginx)->AccessLog();
    int puts = 0;
    for (size_t at = log.find("\"PUT /sink/"); at != std::string::npos;
         at = log.find("\"PUT /sink/", at + 1))
      ++puts;
    const int64_t chunks = (size + kChunk - 1) / kChunk;
    auto best = [](const std::vector<bench::Run>& runs) {
      bench::Run b = runs.front();
      for (const auto& r : runs) b = r.wall < b.wall ? r : b;
      return b;
    };
    const bench::Run t = best(trels), c = best(curls);
    long rss = 0;
    for (const auto& r : trels) rss = std::max(rss, r.rssKiB);
    std::printf("PUTs received by nginx: %d (expected %lld)\n", puts,
                static_cast<long long>(chunks + 1) * 2);
    std::printf(
        "best of each: throughput ratio trel/curl %.3f (target >= 2), trel peak rss %.1f MiB "
        "(target <= 32), cpu trel %.2f s, curl %.2f s\n",
        c.wall / t.wall, static_cast<double>(rss) / 1024, t.cpu, c.cpu);
    const bool ok =
        std::all_of(trels.begin(), trels.end(), [](const auto& r) { return r.status == 0; }) &&
        std::all_of(curls.begin(), curls.end(), [](const auto& r) { return r.status == 0; });
    rc = ok && puts == 2 * (chunks + 1) && c.wall / t.wall >= 2 && rss <= long{32} * 1024 ? 0 : 1;
  }
  std::filesystem::remove_all(root);
  return rc;
}

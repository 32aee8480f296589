// The manifest agent as a user runs it: trel manifest against the simulated CA and manifest API,
// the simulated download-link service and a real nginx serving the assets over HTTPS.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e_support.hpp"
#include "helpers/hash.hpp"
#include "helpers/xattr.hpp"
#include "testkit/background_process.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/nginx.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace tt = trel::testkit;

constexpr int64_t kMiB = int64_t{1024} * 1024;
// Has to equal the agent's chunk length: recordedChunks() maps bit i to offset i * kChunk, so
// another length would make the crash test compare the wrong ranges.
constexpr int64_t kChunk = 16 * kMiB;
const char* kToken = "e2e-token";

using trel::e2e::countOf;
using trel::e2e::env;
using trel::e2e::eventually;
using trel::e2e::exists;

// Distinct bytes in every block, so a chunk written at the wrong offset shows.
void writeAsset(const std::string& path, int64_t size, uint64_t seed) {
  // The same seed and size give the same file again, so a failure does not depend on the data.
  std::mt19937_64 rng(seed);
  std::string block(kMiB, '\0');
  std::ofstream out(path, std::ios::binary);
  for (int64_t done = 0; done < size; done += kMiB) {
    // Fills eight bytes per step; the block length is a multiple of 8, so the last copy ends
    // exactly at its end.
    for (size_t i = 0; i < block.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    // The last write is cut to what remains: for 300 KiB the only block writes 307,200 bytes, not
    // a full MiB.
    out.write(block.data(), std::min<int64_t>(kMiB, size - done));
  }
}

// What a test needs to check an asset later. `hash` is the text HashFile returns, the same text
// that goes into the manifest and is expected in the verified attribute.
struct Asset {
  std::string id;
  int64_t size;
  std::string hash;
};

class ManifestAgent : public ::testing::Test {
 protected:
  tt::TempDir dir;
  std::string files = dir.Path("files");
  std::string assets = dir.Path("assets");
  std::string dcps = dir.Path("dcps");
  json urls;
  std::string linkUrl;
  std::unique_ptr<tt::BackgroundProcess> api, links, agent;
  std::unique_ptr<tt::Nginx> nginx;
  json manifest = {{"theatreId", "e2e"}, {"assets", json::object()}, {"assetMaps", json::array()}};

  void SetUp() override {
    ASSERT_FALSE(env("TREL_BIN").empty());
    ASSERT_FALSE(env("TREL_SIM_BIN").empty()) << "trel-sim is needed";
    ::chmod(dir.Root().c_str(), 0755);  // nginx workers read the served tree
    // The assets and dcps folders are left out: the agent has to make them itself.
    for (const auto& d : {files, dir.Path("sim"), dir.Path("nginx")}) ::mkdir(d.c_str(), 0755);
    api = tt::BackgroundProcess::Start(
        {.argv = {env("TREL_SIM_BIN"), "manifest-api", "--dir", dir.Path("sim"), "--manifest",
                  dir.Path("manifest.json"), "--statuses", dir.Path("statuses.log"), "--url-file",
                  dir.Path("api.json")}},
        dir.Path("api.out"), dir.Path("api.err"));
    ASSERT_TRUE(api);
    // The URL file appears only after the service has started, so its existence serves as the
    // ready signal; on a timeout the service's error output explains why.
    ASSERT_TRUE(eventually([&] { return exists(dir.Path("api.json")); }, 20s))
        << tt::ReadFile(dir.Path("api.err"));
    urls = json::parse(tt::ReadFile(dir.Path("api.json")));
    auto n = tt::Nginx::Start({.root = files,
                               .prefix = dir.Path("nginx"),
                               .certFile = urls["serverCert"],
                               .keyFile = urls["serverKey"],
                               .accessLog = true,
                               .workers = 2});
    ASSERT_TRUE(n) << n.error().What();
    nginx = std::move(*n);
  }

  void startLinks(const std::string& filesUrl, const std::string& failing = "", int failFirst = 0) {
    std::vector<std::string> argv = {
        env("TREL_SIM_BIN"), "download-links", "--files",    filesUrl,
        "--token",           kToken,           "--url-file", dir.Path("links.url")};
    if (!failing.empty()) argv.insert(argv.end(), {"--fail", failing});
    if (failFirst > 0) argv.insert(argv.end(), {"--fail-first", std::to_string(failFirst)});
    links =
        tt::BackgroundProcess::Start({.argv = argv}, dir.Path("links.out"), dir.Path("links.err"));
    ASSERT_TRUE(links);
    ASSERT_TRUE(eventually([&] { return exists(dir.Path("links.url")); }, 20s));
    linkUrl = tt::ReadFile(dir.Path("links.url"));
  }

  // The services are the deployment's (TREL_* settings at run time); the agent's timers run at a
  // hundredth of their length.
  void startAgent(const std::string& period = "300ms") {
    const std::string status = urls["statusUrl"];
    // Cuts the suffix off, so "<base>/asset/" becomes "<base>". If the suffix is absent, rfind
    // gives npos and substr keeps the whole text; the assertion below then fails because the
    // rebuilt URL differs. startLinks() must have run before this, since it sets linkUrl.
    const std::string library = linkUrl.substr(0, linkUrl.rfind("/asset/"));
    ASSERT_EQ(library + "/asset/", linkUrl);
    // The assignment replaces the previous process object, so the crash test kills the old agent
    // and waits for its end before it calls startAgent() again.
    agent = tt::BackgroundProcess::Start(
        {.argv = {env("TREL_BIN"), "manifest", "-dcpDir", dcps, "-assetDir", assets},
         .env = {{"TREL_CA_URL", urls["caUrl"].get<std::string>()},
                 {"TREL_MANIFEST_API_URL", status.substr(0, status.rfind("/manifest-status"))},
                 {"TREL_ASSET_LIBRARY_URL", library},
                 {"TREL_TIME_SCALE", "0.01"},
                 {"KEY_URI", dir.Path("agent-key.pem")},
                 {"DOWNLOAD_LINK_TOKEN", kToken},
                 {"DOWNLOAD_RETRY_AT", period},
                 {"DOWNLOAD_RETRY_INTERVAL", "300ms"},
                 {"SSL_CERT_FILE", urls["trustFile"].get<std::string>()}}},
        dir.Path("agent.out"), dir.Path("agent.err"));
    ASSERT_TRUE(agent);
  }

  // The file name under the served root is the asset id, so the id is also its path on nginx. The
  // manifest changes in memory only; the agent can see the asset once publish() has run.
  Asset addAsset(const std::string& id, int64_t size, uint64_t seed) {
    writeAsset(files + "/" + id, size, seed);
    Asset a{id, size, trel::helpers::HashFile(files + "/" + id).value()};
    manifest["assets"][id] = {{"size", size}, {"hash", a.hash}};
    return a;
  }
  // `paths` maps a path inside the package to an asset id. Several packages may name the same id,
  // and the tests use this to check shared assets.
  void addPackage(const std::string& id, const std::string& title, const json& paths) {
    manifest["assetMaps"].push_back({{"id", id},
                                     {"annotationText", title},
                                     {"assetPaths", paths},
                                     {"deliveryDeadline", "2030-01-01T00:00:00Z"},
                                     {"expiresOn", "2031-01-01T00:00:00Z"}});
  }
  void publish() {
    // The temporary stream is closed at the end of this statement, so the data is complete before
    // the rename. The rename replaces the manifest in one step, and a reader finds the old text or
    // the new, never half of one.
    std::ofstream(dir.Path("manifest.json.tmp")) << manifest.dump();
    ASSERT_EQ(std::rename(dir.Path("manifest.json.tmp").c_str(), dir.Path("manifest.json").c_str()),
              0);
  }

  std::vector<json> statuses() {
    std::vector<json> out;
    std::istringstream lines(tt::ReadFile(dir.Path("statuses.log")));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }
  // bytesCompleted of `id` in every status that reports it, in order.
  std::vector<uint64_t> progress(const std::string& id) {
    std::vector<uint64_t> out;
    for (const auto& s : statuses()) {
      // A status may have no "assets" key, so the empty default makes such a status count as
      // reporting nothing.
      for (const auto& a : s.value("assets", json::array())) {
        if (a["id"] == id) out.push_back(a["bytesCompleted"]);
      }
    }
    return out;
  }
  std::string agentLog() { return tt::ReadFile(dir.Path("agent.err")); }
};

const std::string kSmall = "0b4e3a6c-1a2b-4c3d-8e9f-001122334455";
const std::string kExact = "1c5f4b7d-2b3c-4d4e-9f00-112233445566";
const std::string kLarge = "2d6a5c8e-3c4d-4e5f-8a11-223344556677";
// The first eight characters of a package id end its folder name, so a changed id also needs the
// folder names spelled out in the tests to change.
const std::string kPkgA = "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";
const std::string kPkgB = "7e8f9a0b-1c2d-4e3f-8a4b-5c6d7e8f9a0b";

TEST_F(ManifestAgent, DownloadsVerifiesAssemblesReportsAndCleansUp) {
  startLinks(nginx->HttpsURL());
  Asset small = addAsset(kSmall, int64_t{300} * 1024, 1), exact = addAsset(kExact, kChunk, 2),
        large = addAsset(kLarge, 6 * kChunk + 12345, 3);
  addPackage(kPkgA, "Feature One 2D",
             {{"ASSETMAP.xml", kSmall}, {"reel1/pic.mxf", kExact}, {"reel1/snd.mxf", kLarge}});
  addPackage(kPkgB, "Trailer", {{"ASSETMAP.xml", kSmall}});
  publish();
  startAgent("20ms");  // often enough to see the large asset under way
  const std::string folder = dcps + "/Feature_One_2D_1b9d6bcd";
  ASSERT_TRUE(eventually([&] {
    auto done = progress(kLarge);
    return !done.empty() && done.back() == uint64_t(large.size) &&
           exists(folder + "/reel1/snd.mxf") && exists(dcps + "/Trailer_7e8f9a0b/ASSETMAP.xml");
  })) << agentLog();

  EXPECT_FALSE(statuses().front().contains("assets"));
  for (const Asset* a : {&small, &exact, &large}) {
    SCOPED_TRACE(a->id);
    auto done = progress(a->id);
    ASSERT_FALSE(done.empty());
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    EXPECT_EQ(done.back(), uint64_t(a->size));
    EXPECT_EQ(trel::helpers::GetXattr(assets + "/" + a->id, "user.asset.verified").value_or(""),
              a->hash);
  }
  EXPECT_LT(progress(kLarge).front(), uint64_t(large.size))
      << "no status saw the download under way";
  struct stat linked {
  }, source{};
  ASSERT_EQ(::stat((folder + "/reel1/snd.mxf").c_str(), &linked), 0);
  ASSERT_EQ(::stat((assets + "/" + kLarge).c_str(), &source), 0);
  EXPECT_EQ(linked.st_ino, source.st_ino);
  EXPECT_EQ(trel::helpers::HashFile(folder + "/reel1/pic.mxf").value_or(""), exact.hash);
  std::string access = nginx->AccessLog();
  EXPECT_NE(access.find("206 "), std::string::npos);
  EXPECT_EQ(access.find("200 "), std::string::npos) << access;

  // The manifest drops the trailer and the large asset: both go, the rest stays.
  manifest["assetMaps"].erase(1);
  manifest["assets"].erase(kLarge);
  manifest["assetMaps"][0]["assetPaths"].erase("reel1/snd.mxf");
  publish();
  ASSERT_TRUE(eventually([&] {
    return !exists(dcps + "/Trailer_7e8f9a0b") && !exists(assets + "/" + kLarge);
  })) << agentLog();
  EXPECT_TRUE(exists(folder + "/reel1/pic.mxf"));
  EXPECT_TRUE(exists(assets + "/" + kSmall));
  EXPECT_NE(agentLog().find("manifest changed, pausing previous downloads."), std::string::npos);
  EXPECT_TRUE(agent->Running());
}

TEST_F(ManifestAgent, FailingLinkKeepsItsPackageUnassembled) {
  startLinks(nginx->HttpsURL(), kExact);
  addAsset(kSmall, 1000, 1);
  addAsset(kExact, 2000, 2);
  // Both packages use the small asset, which downloads well. The broken one must still get no
  // folder, so a package is not assembled from the part that is there.
  addPackage(kPkgA, "Broken", {{"a.mxf", kSmall}, {"b.mxf", kExact}});
  addPackage(kPkgB, "Fine", {{"a.mxf", kSmall}});
  publish();
  startAgent();
  // The log condition matters as much as the finished package: the absence of the broken folder
  // proves nothing until the agent has met the failure and stopped that download.
  ASSERT_TRUE(eventually([&] {
    return exists(dcps + "/Fine_7e8f9a0b/a.mxf") &&
           agentLog().find("download was stopped ") != std::string::npos;
  })) << agentLog();
  EXPECT_NE(agentLog().find("failed to fetch download link: failed to fetch download link: 500 "
                            "Internal Server Error"),
            std::string::npos);
  EXPECT_FALSE(exists(dcps + "/Broken_1b9d6bcd"));
}

// A link service that is down when the agent starts: the asset that failed is fetched after the
// agent's back-off, on the same manifest, and the asset that arrived is not fetched again.
TEST_F(ManifestAgent, AnAssetThatFailedIsFetchedAgainWithoutANewManifest) {
  startLinks(nginx->HttpsURL(), "", 3);
  const Asset small = addAsset(kSmall, 1000, 1), exact = addAsset(kExact, 2000, 2);
  addPackage(kPkgA, "Feature", {{"a.mxf", kSmall}, {"b.mxf", kExact}});
  publish();
  startAgent();
  ASSERT_TRUE(eventually([&] { return exists(dcps + "/Feature_1b9d6bcd/b.mxf"); }, 30s))
      << agentLog();
  EXPECT_TRUE(exists(dcps + "/Feature_1b9d6bcd/a.mxf"));
  for (const Asset& a : {small, exact})
    EXPECT_TRUE(tt::ReadFile(assets + "/" + a.id) == tt::ReadFile(files + "/" + a.id)) << a.id;
  const std::string log = agentLog();
  EXPECT_NE(log.find("msg=\"retrying failed assets\" "), std::string::npos) << log;
  EXPECT_EQ(countOf(log, "msg=\"manifest changed"), 0) << "one manifest all along";
  // Each asset file was sent once: the retries asked only for what had failed.
  const std::string access = nginx->AccessLog();
  EXPECT_EQ(countOf(access, "/" + kSmall + " "), 1) << access;
  EXPECT_EQ(countOf(access, "/" + kExact + " "), 1) << access;
  ASSERT_TRUE(eventually([&] {
    const auto p = progress(kExact);
    return !p.empty() && p.back() == 2000;
  }));
}

TEST_F(ManifestAgent, ServerFaultsSlowTheDownloadButItCompletes) {
  // The assets come from a server that fails the first requests: a 500, then a body cut short.
  tt::FakeHttpServer faulty;
  std::string data(2 * kChunk + 100, '\0');
  std::mt19937_64 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  std::atomic<int> served{0};
  faulty.Handle("GET", "/" + kLarge, [&](const tt::RecordedRequest&) {
    int n = served++;
    tt::Reply r = tt::Reply::Status(n == 0 ? 500 : 200, n == 0 ? "busy" : data);
    r.honourRange = n > 0;
    if (n == 1) r.cutAfter = 1000;
    return r;
  });
  startLinks(faulty.URL());
  std::ofstream(files + "/" + kLarge, std::ios::binary) << data;
  manifest["assets"][kLarge] = {{"size", data.size()},
                                {"hash", trel::helpers::HashFile(files + "/" + kLarge).value()}};
  addPackage(kPkgA, "Faults", {{"big.mxf", kLarge}});
  publish();
  startAgent();
  ASSERT_TRUE(eventually([&] { return exists(dcps + "/Faults_1b9d6bcd/big.mxf"); }, 90s))
      << agentLog();
  EXPECT_NE(agentLog().find("unexpected status code 500: busy"), std::string::npos);
  // The first back-off step, 5 s, at the agent's time scale.
  EXPECT_TRUE(std::regex_search(
      agentLog(), std::regex("msg=\"retrying chunk download in \" .* \"time \"=50ms")))
      << agentLog();
  EXPECT_EQ(trel::helpers::HashFile(assets + "/" + kLarge).value_or(""),
            manifest["assets"][kLarge]["hash"].get<std::string>());
}

TEST(ManifestCommand, AuthenticationFailureEndsThePlainWay) {
  tt::TempDir dir;
  // Nothing is expected to listen on that port, so authentication fails without any service being
  // started.
  auto r = tt::RunProcess(
      {.argv = {env("TREL_BIN"), "manifest", "-dcpDir", dir.Path("d"), "-assetDir", dir.Path("a")},
       .env = {{"CA_URL", "http://127.0.0.1:1"}, {"KEY_URI", dir.Path("key.pem")}}});
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 1);
  // Picks the last line. The search starts at size - 2 to step over the final newline: in "a\nb\n"
  // it finds index 1 and keeps "b\n". With a single line rfind gives npos, and npos + 1 wraps to
  // 0, which keeps the whole text.
  std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
  EXPECT_TRUE(std::regex_search(
      last, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Authentication failedvarrow: )")))
      << last;
  EXPECT_FALSE(exists(dir.Path("a")));  // nothing is created before the agent has its identity
}

// Bytes that nginx sent, from its access log ("<status> <bytes sent> <request>").
int64_t bytesSent(const std::string& log) {
  int64_t total = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    int status = 0;
    int64_t bytes = 0;
    // A line that does not begin with two numbers adds nothing; "206 1000 GET ..." adds 1,000.
    if (fields >> status >> bytes) total += bytes;
  }
  return total;
}

// The chunks that the file's bitmap attribute records (base 62 text, most significant digit first).
std::vector<bool> recordedChunks(const std::string& path, int64_t size) {
  std::vector<uint32_t> n;  // the integer, least significant word first
  for (char c : trel::helpers::GetXattr(path, "user.trel.downloadedchunks").value_or("0")) {
    // Digits stand for 0 to 9, small letters for 10 to 35 and capitals for 36 to 61. The order of
    // the tests relies on ASCII, where digits come before capitals and capitals before small
    // letters.
    int d = c <= '9' ? c - '0' : c <= 'Z' ? c - 'A' + 36 : c - 'a' + 10;
    // Each character does n = n * 62 + d over the 32-bit words, with the carry going to the next
    // word. For "10" the first digit gives 1 and the second 62, binary 111110, so chunks 1 to 5
    // are recorded and chunk 0 is not. A missing attribute reads as "0" and leaves no words.
    uint64_t carry = static_cast<uint64_t>(d);
    for (auto& w : n) {
      uint64_t cur = uint64_t{w} * 62 + carry;
      w = static_cast<uint32_t>(cur);
      carry = cur >> 32;
    }
    if (carry) n.push_back(static_cast<uint32_t>(carry));
  }
  std::vector<bool> bits;
  // Runs once per started chunk, so a partial last chunk counts. Bits beyond the decoded words are
  // false, because leading zeros are not stored in the number.
  for (int64_t i = 0; i * kChunk < size; i++) {
    size_t word = static_cast<size_t>(i / 32);
    bits.push_back(word < n.size() && ((n[word] >> (i % 32)) & 1));
  }
  return bits;
}

// Every chunk that the bitmap claims holds the source's bytes; gives how many it claims.
int expectClaimedChunksOnDisk(const std::string& path, const std::string& source, int64_t size) {
  auto bits = recordedChunks(path, size);
  std::ifstream got(path, std::ios::binary), want(source, std::ios::binary);
  std::string a(kChunk, '\0'), b(kChunk, '\0');
  int claimed = 0;
  for (size_t i = 0; i < bits.size(); i++) {
    if (!bits[i]) continue;
    claimed++;
    // The last chunk may be short: with 777 bytes left, only these are read and compared, and
    // older bytes further on in the buffers are ignored.
    int64_t from = static_cast<int64_t>(i) * kChunk, len = std::min(kChunk, size - from);
    got.seekg(from);
    want.seekg(from);
    got.read(a.data(), len);
    want.read(b.data(), len);
    EXPECT_TRUE(a.compare(0, len, b, 0, len) == 0) << "chunk " << i << " claimed but not on disk";
  }
  return claimed;
}

TEST_F(ManifestAgent, KilledAtRandomMomentsItResumesAndNeverClaimsMissingBytes) {
  // CI keeps it modest; TREL_CRASH_MIB=2048 runs the full-size version by hand.
  const int64_t mib = env("TREL_CRASH_MIB").empty() ? 256 : std::stoll(env("TREL_CRASH_MIB"));
  const int64_t size = mib * kMiB + 777;
  const int kills = 10;
  startLinks(nginx->HttpsURL());
  Asset a = addAsset(kLarge, size, 11);
  addPackage(kPkgA, "Crash", {{"big.mxf", kLarge}});
  publish();
  std::mt19937 rng(std::random_device{}());
  // Kill points spread over the download: before each kill the agent records a random share of
  // the chunks (shares growing from kill to kill), then runs on for a random moment.
  const int chunks = static_cast<int>((size + kChunk - 1) / kChunk);
  std::vector<int> targets;
  for (int i = 0; i < kills; i++)
    targets.push_back(std::uniform_int_distribution<int>(0, chunks - 1)(rng));
  std::sort(targets.begin(), targets.end());
  const std::string path = assets + "/" + kLarge;
  std::string claims;
  for (int target : targets) {
    startAgent();
    ASSERT_TRUE(eventually([&] { return exists(path); }, 30s)) << agentLog();
    eventually(
        [&] {
          auto bits = recordedChunks(path, size);
          return std::count(bits.begin(), bits.end(), true) >= target;
        },
        60s);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
    agent->Kill(SIGKILL);
    EXPECT_EQ(agent->Wait(), -SIGKILL);
    claims += " " + std::to_string(expectClaimedChunksOnDisk(path, files + "/" + kLarge, size));
  }
  startAgent();
  ASSERT_TRUE(eventually([&] { return exists(dcps + "/Crash_1b9d6bcd/big.mxf"); }, 600s))
      << agentLog();
  EXPECT_EQ(trel::helpers::HashFile(assets + "/" + kLarge).value_or(""), a.hash);
  int64_t sent = bytesSent(nginx->AccessLog());
  EXPECT_LE(sent, size + kChunk * 8 * kills + 1 * kMiB) << "headers allowance of 1 MiB";
  std::printf(
      "[ measure ] %d kills (chunks recorded of %d after each:%s): nginx sent %lld bytes for a "
      "%lld-byte asset\n",
      kills, chunks, claims.c_str(), static_cast<long long>(sent), static_cast<long long>(size));
}

// The threads of the agent process, as the kernel counts them ("Threads:" of /proc/<pid>/status).
int threadsOf(pid_t pid) {
  std::istringstream status(tt::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The rest after the eight characters of the label starts with white space, which stoi skips.
    // Without such a line the result is 0.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// A manifest of 2,000 small assets in 100 packages runs on a bounded number of threads: a thread
// per asset map and per asset made 2,000 and more of them.
TEST_F(ManifestAgent, TwoThousandAssetsRunOnABoundedNumberOfThreads) {
  constexpr int kMaps = 100, kPerMap = 20;
  startLinks(nginx->HttpsURL());
  std::vector<std::string> folders;
  for (int m = 0; m < kMaps; m++) {
    json paths = json::object();
    for (int k = 0; k < kPerMap; k++) {
      const std::string id = fmt::format("{:08x}-0000-4000-8000-{:012x}", m, k);
      std::string data = id;
      data.resize(1024, '.');
      std::ofstream(files + "/" + id, std::ios::binary) << data;
      manifest["assets"][id] = {{"size", data.size()}, {"hash", trel::testkit::Sha1Base64(data)}};
      paths["f" + std::to_string(k) + ".mxf"] = id;
    }
    const std::string map = fmt::format("{:08x}-1111-4000-8000-000000000000", m);
    addPackage(map, "P", paths);
    folders.push_back(dcps + "/P_" + map.substr(0, 8));
  }
  publish();
  const auto started = std::chrono::steady_clock::now();
  startAgent("5m");
  int peak = 0;
  const bool done = eventually(
      [&] {
        peak = std::max(peak, threadsOf(agent->Pid()));
        return std::all_of(folders.begin(), folders.end(), [&](const std::string& f) {
          return exists(f + "/f" + std::to_string(kPerMap - 1) + ".mxf");
        });
      },
      180s);
  ASSERT_TRUE(done) << agentLog().substr(0, 20000);
  EXPECT_GT(peak, 0);
  // Asset maps and assets of a generation (16 + 72), the chunk pools (8 + 64), the C library's
  // pool for the hasher's asynchronous reads (at most 20 threads, each kept for a second once
  // idle, so a slow machine has them all), and a few more: the poller, the consumer, the main
  // thread, the processing and clean-up tasks.
  EXPECT_LE(peak, 16 + 72 + 8 + 64 + 20 + 16) << "peak thread count";
  std::printf("[ measure ] %d assets in %d packages: at most %d threads in the agent, %lld ms\n",
              kMaps * kPerMap, kMaps, peak,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
}

}  // namespace

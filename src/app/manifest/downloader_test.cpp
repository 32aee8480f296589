#include "app/manifest/downloader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/manifest/chunk_state.hpp"
#include "helpers/hash.hpp"
#include "helpers/xattr.hpp"
#include "runtime/manual_clock.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/durable_chunks.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/temp_dir.hpp"

TREL_TESTKIT_WATCH_SYNCS()

namespace mf = trel::app::manifest;
using namespace std::chrono_literals;
using nlohmann::json;
using trel::testkit::RecordedRequest;
using trel::testkit::Reply;

namespace {

constexpr int64_t kMiB16 = 16777216;

// Byte i is the seed plus (7i + i/4096) mod 61. A byte one chunk (16777216) further on is 27
// higher modulo 61, so neighbouring chunks differ and a chunk written at the wrong offset changes
// the hash. Another seed changes every byte.
std::string content(int64_t size, char seed) {
  std::string s(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 61);
  return s;
}

// Waits up to 60 s for `done`; false on time-out.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

struct Asset {
  std::string id;
  std::string data;
  std::string hash;
};

class DownloaderTest : public ::testing::Test {
 protected:
  trel::testkit::TempDir dir;
  trel::testkit::FakeHttpServer server;
  trel::log::MemorySink sink;
  std::shared_ptr<trel::log::Sink> debugSink = std::make_shared<trel::log::Sink>(
      [this](std::string_view line) {
        std::lock_guard lock(logMu);
        logText += line;
      },
      trel::log::Level::kDebug);
  std::mutex logMu;
  std::string logText;
  std::shared_ptr<trel::runtime::ManualClock> clock =
      std::make_shared<trel::runtime::ManualClock>();
  std::mutex mu;
  json manifest = json::object();
  std::vector<std::string> statuses;
  std::vector<int> statusCodes;  // answers of the next posts; then 200 with the manifest
  bool emptyAnswer = false;      // 200 with a body declared empty
  std::string dcps = dir.Path("dcps");
  std::string assets = dir.Path("assets");
  std::unique_ptr<mf::Downloader> agent;
  std::pair<trel::base::Context, trel::base::CancelFunc> run =
      trel::base::WithCancel(trel::base::Context::Background());
  std::thread runner;
  trel::base::Status result;
  // Set before start(): called at each chunk the agent records.
  std::function<void(const std::string& path, const trel::ranger::ByteRange& chunk)> onRecorded;
  std::atomic<bool> holdAssetRetries{true};

  void SetUp() override {
    server.Handle("POST", "/manifest-status", [this](const RecordedRequest& r) {
      std::lock_guard lock(mu);
      statuses.push_back(r.body);
      int code = 200;
      if (!statusCodes.empty()) {
        code = statusCodes.front();
        statusCodes.erase(statusCodes.begin());
      }
      if (code == 200 && emptyAnswer) return Reply::Status(200);  // Content-Length: 0
      return code == 200 ? Reply::JSON(manifest.dump()) : Reply::Status(code);
    });
    mf::Environment env;
    env.settings = [this] {
      trel::config::DownloaderCfg cfg;
      cfg.DownloadLinkApiUrl = server.URL("/asset/");
      cfg.DownloadLinkApiToken = "token-1";
      cfg.ManifestStatusApiUrl = server.URL("/manifest-status");
      cfg.DownloadRetryAt = 5min;
      cfg.DownloadRetryDelay = 90s;
      return trel::base::Result<trel::config::DownloaderCfg>(cfg);
    };
    // The back-off before failed assets are tried again lasts until the test lets it pass.
    clock->onSleep = [this](const trel::base::Context& ctx, trel::base::Duration d) {
      while (d >= mf::kAssetRetryFirst && holdAssetRetries && !ctx.Done()) (void)ctx.WaitFor(10ms);
    };
    env.clock = clock;
    env.chunkRecorded = [this](const std::string& path, const trel::ranger::ByteRange& chunk) {
      if (onRecorded) onRecorded(path, chunk);
    };
    auto made = mf::NewDownloader(dcps, assets, trel::log::Logger(debugSink),
                                  trel::helpers::http::NewClient(), std::move(env));
    ASSERT_TRUE(made) << made.error().What();
    agent = std::move(*made);
  }

  void TearDown() override { stop(); }

  void start() {
    runner = std::thread([this] { result = agent->Start(run.first); });
  }
  void stop() {
    run.second();
    if (runner.joinable()) runner.join();
  }
  // Lets the poller post once more and waits for that status.
  void tick() {
    size_t before = statusCount();
    clock->Tick();
    ASSERT_TRUE(eventually([&] { return statusCount() > before; }));
  }
  size_t statusCount() {
    std::lock_guard lock(mu);
    return statuses.size();
  }
  json status(size_t i) {
    std::lock_guard lock(mu);
    return json::parse(statuses.at(i));
  }
  std::string log() {
    std::lock_guard lock(logMu);
    return logText;
  }
  size_t logCount(const std::string& msg) {
    std::string text = log();
    size_t n = 0;
    for (size_t pos = text.find(msg); pos != std::string::npos; pos = text.find(msg, pos + 1)) n++;
    return n;
  }

  // Serves `a` as the download link's target, honouring ranges.
  Asset serve(const std::string& id, int64_t size, char seed = 'a') {
    Asset a{id, content(size, seed), ""};
    std::string file = dir.WriteFile("src/" + id, a.data);
    a.hash = trel::helpers::HashFile(file).value();
    // Link and file have separate handlers on fixed paths; a test that needs failures registers
    // the same path again after serve().
    server.Handle("GET", "/asset/" + id + "/download-url", [this, id](const RecordedRequest&) {
      return Reply::JSON(json{{"id", id}, {"downloadLink", server.URL("/files/" + id)}}.dump());
    });
    server.Handle("GET", "/files/" + id, [data = a.data](const RecordedRequest&) {
      Reply r = Reply::Status(200, data);
      // Without this the whole body would come with status 200, and the agent would refuse the
      // chunk.
      r.honourRange = true;
      return r;
    });
    return a;
  }
  void list(const Asset& a) {
    std::lock_guard lock(mu);
    // Listing is separate from serving, so a test can list an asset the server fails to deliver.
    // An id listed again replaces its entry.
    manifest["assets"][a.id] = {{"size", a.data.size()}, {"hash", a.hash}};
  }
  void listPackage(const std::string& id, const std::string& title, const json& paths) {
    std::lock_guard lock(mu);
    manifest["assetMaps"].push_back({{"id", id},
                                     {"annotationText", title},
                                     {"assetPaths", paths},
                                     {"expiresOn", "2030-01-01T00:00:00Z"}});
  }
  std::vector<std::string> ranges(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) {
      // Refused and repeated requests are included. Chunks are fetched in parallel, so their order
      // is not fixed and tests with several chunks sort before comparing.
      if (r.path == "/files/" + id) out.push_back(r.Header("Range"));
    }
    return out;
  }
};

const std::string kSmall = "0b4e3a6c-1a2b-4c3d-8e9f-001122334455";
const std::string kExact = "1c5f4b7d-2b3c-4d4e-9f00-112233445566";
const std::string kTwo = "2d6a5c8e-3c4d-4e5f-8a11-223344556677";
const std::string kPkg = "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";
const std::string kPkg2 = "7e8f9a0b-1c2d-4e3f-8a4b-5c6d7e8f9a0b";

}  // namespace

// The sizes sit around the chunk size: 1000 bytes and 16777216 bytes take one chunk each, 16777217
// bytes take two.
TEST_F(DownloaderTest, DownloadsVerifiesAssemblesAndReportsProgress) {
  Asset small = serve(kSmall, 1000), exact = serve(kExact, kMiB16, 'b'),
        two = serve(kTwo, kMiB16 + 1, 'c');
  for (const Asset* a : {&small, &exact, &two}) list(*a);
  listPackage(kPkg, "Feature One 2D",
              {{"ASSETMAP.xml", kSmall}, {"reel/pic.mxf", kExact}, {"reel/snd.mxf", kTwo}});
  listPackage(kPkg2, "Trailer", {{"pic.mxf", kExact}});  // shares an asset
  start();
  // The folder name is the title with underscores for spaces, then the first eight characters of
  // the id.
  const std::string folder = dcps + "/Feature_One_2D_1b9d6bcd";
  ASSERT_TRUE(eventually([&] {
    return exists(folder + "/reel/snd.mxf") && exists(dcps + "/Trailer_7e8f9a0b/pic.mxf");
  })) << log();
  EXPECT_EQ(trel::testkit::ReadFile(folder + "/reel/pic.mxf"), exact.data);
  EXPECT_EQ(trel::testkit::ReadFile(folder + "/reel/snd.mxf"), two.data);
  EXPECT_EQ(ranges(kSmall), (std::vector<std::string>{"bytes=0-999"}));
  EXPECT_EQ(ranges(kExact).size(), 2u);  // one chunk, fetched by each of the two packages
  auto twoRanges = ranges(kTwo);
  std::sort(twoRanges.begin(), twoRanges.end());
  // Range ends are inclusive, so the second chunk, one byte long, starts and ends at 16777216.
  EXPECT_EQ(twoRanges, (std::vector<std::string>{"bytes=0-16777215", "bytes=16777216-16777216"}));
  EXPECT_EQ(trel::helpers::GetXattr(assets + "/" + kTwo, mf::kChunksAttr).value_or(""), "3");
  EXPECT_EQ(trel::helpers::GetXattr(assets + "/" + kTwo, mf::kVerifiedAttr).value_or(""), two.hash);
  for (const auto& r : server.Requests()) {
    if (r.path.find("/download-url") != std::string::npos) {
      EXPECT_EQ(r.Header("Authorization"), "Bearer token-1");
    }
  }

  // The first status went out before any manifest was known, so only the second can name assets.
  tick();
  json first = status(0), later = status(1);
  EXPECT_FALSE(first.contains("assets"));
  EXPECT_GT(first["diskSizeTotal"].get<uint64_t>(), 0u);
  std::map<std::string, uint64_t> done;
  for (const auto& a : later["assets"]) done[a["id"]] = a["bytesCompleted"];
  // Checked apart from the map, where a duplicate id would vanish.
  EXPECT_EQ(later["assets"].size(), 3u);  // the shared asset once
  EXPECT_EQ(done, (std::map<std::string, uint64_t>{
                      {kSmall, 1000}, {kExact, kMiB16}, {kTwo, kMiB16 + 1}}));

  // The same manifest again restarts nothing.
  size_t linkCalls = server.Count("/asset/" + kSmall + "/download-url");
  tick();
  ASSERT_TRUE(eventually([&] { return logCount("no change in manifest detected.") >= 1; }));
  EXPECT_EQ(server.Count("/asset/" + kSmall + "/download-url"), linkCalls);
}

// The manifest shrinks in steps: two packages, one package, no packages, nothing at all. Strays
// planted beforehand show what goes and what stays.
TEST_F(DownloaderTest, ChangedManifestRemovesWhatIsNoLongerListed) {
  Asset small = serve(kSmall, 1000), other = serve(kTwo, 3000, 'x');
  list(small);
  list(other);
  listPackage(kPkg, "Keep", {{"a.mxf", kSmall}});
  listPackage(kPkg2, "Drop", {{"b.mxf", kTwo}});
  dir.WriteFile("assets/notes.txt", "stray");
  dir.WriteFile("assets/sub/stray.bin", "stray");
  dir.WriteFile("dcps/loose-file.txt", "files in the package folder stay");
  dir.WriteFile("dcps/Old_Package_12345678/x.mxf", "stale");
  start();
  ASSERT_TRUE(eventually([&] {
    return exists(dcps + "/Drop_7e8f9a0b/b.mxf") && exists(dcps + "/Keep_1b9d6bcd/a.mxf");
  }));
  EXPECT_TRUE(eventually([&] { return !exists(dcps + "/Old_Package_12345678"); }));
  // No wait is needed: one task cleans the assets before the packages, so once the stale folder is
  // gone the asset pass is over.
  EXPECT_FALSE(exists(assets + "/notes.txt"));
  EXPECT_FALSE(exists(assets + "/sub/stray.bin"));
  // Only files are removed, so the emptied directory stays.
  EXPECT_TRUE(exists(assets + "/sub"));

  {
    std::lock_guard lock(mu);
    manifest["assets"].erase(kTwo);
    manifest["assetMaps"].erase(1);
  }
  tick();
  ASSERT_TRUE(eventually([&] {
    return !exists(dcps + "/Drop_7e8f9a0b") && !exists(assets + "/" + kTwo);
  })) << log();
  // The first manifest is not logged as a change.
  EXPECT_EQ(logCount("manifest changed, pausing previous downloads."), 1u);
  EXPECT_TRUE(exists(dcps + "/Keep_1b9d6bcd/a.mxf"));
  EXPECT_TRUE(exists(dcps + "/loose-file.txt"));

  // Without asset maps every package folder goes.
  {
    std::lock_guard lock(mu);
    manifest.erase("assetMaps");
  }
  tick();
  ASSERT_TRUE(eventually([&] { return !exists(dcps + "/Keep_1b9d6bcd"); }));
  // Still listed under assets, so it outlives the last package that linked to it.
  EXPECT_TRUE(exists(assets + "/" + kSmall));

  // An answer declared empty is an empty manifest: every asset goes too.
  {
    std::lock_guard lock(mu);
    emptyAnswer = true;
  }
  tick();
  ASSERT_TRUE(eventually([&] { return !exists(assets + "/" + kSmall); })) << log();
  EXPECT_TRUE(agent->Current()->Assets.empty());
}

// The manifest comparison takes in order and expiry, so a swap that lists the same packages still
// starts a new generation.
TEST_F(DownloaderTest, ReorderedAssetMapsOrANewExpiryCountAsAChange) {
  Asset a = serve(kSmall, 10), b = serve(kTwo, 20);
  list(a);
  list(b);
  listPackage(kPkg, "A", {{"a", kSmall}});
  listPackage(kPkg2, "B", {{"b", kTwo}});
  start();
  ASSERT_TRUE(eventually([&] { return exists(dcps + "/B_7e8f9a0b/b"); }));
  {
    std::lock_guard lock(mu);
    std::swap(manifest["assetMaps"][0], manifest["assetMaps"][1]);
  }
  tick();
  ASSERT_TRUE(
      eventually([&] { return logCount("manifest changed, pausing previous downloads.") == 1; }));
  {
    std::lock_guard lock(mu);
    manifest["assetMaps"][0]["expiresOn"] = "2031-01-01T00:00:00Z";
  }
  tick();
  ASSERT_TRUE(
      eventually([&] { return logCount("manifest changed, pausing previous downloads.") == 2; }));
  // Each generation checked the (verified) assets again without fetching them.
  ASSERT_TRUE(eventually([&] { return logCount("Asset file already exists and verified") >= 4; }))
      << log();
  // Two assets in each of two restarts account for the 4 log lines; the single range request is
  // from the first generation.
  EXPECT_EQ(ranges(kSmall).size(), 1u);
}

TEST_F(DownloaderTest, PollerBacksOffAfterFailuresAndReturnsToThePeriod) {
  statusCodes = {200, 500, 500, 500, 200};
  start();
  for (int i = 0; i < 4; i++) tick();
  ASSERT_TRUE(eventually([&] { return clock->Periods().size() == 5 && clock->Waiting() == 1; }))
      << log();
  EXPECT_EQ(clock->Periods(),
            (std::vector<trel::base::Duration>{5min, 6min + 30s, 8min, 11min, 5min}));
  EXPECT_EQ(logCount("failed to fetch manifest and send status"), 3u);
  EXPECT_NE(log().find("msg=\"setting manifest checker timer at \" interval=1m30s"),
            std::string::npos);
  EXPECT_NE(log().find("msg=\"resetting manifest checker timer\" \"firing in\"=6m30s"),
            std::string::npos)
      << log();
}

TEST_F(DownloaderTest, RefusesTimerSettingsWithoutAValidPeriod) {
  struct Case {
    trel::base::Duration at, delay;
    const char* error;
  } cases[] = {
      {0s, 90s, "DOWNLOAD_RETRY_AT must be a positive duration, got 0s"},
      {-5min, 90s, "DOWNLOAD_RETRY_AT must be a positive duration, got -5m0s"},
      {5min, -1s, "DOWNLOAD_RETRY_INTERVAL must not be negative, got -1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    mf::Environment env;
    env.settings = [&] {
      trel::config::DownloaderCfg cfg;
      cfg.DownloadRetryAt = c.at;
      cfg.DownloadRetryDelay = c.delay;
      return trel::base::Result<trel::config::DownloaderCfg>(cfg);
    };
    mf::Downloader d(dcps, assets, trel::log::Logger::Discard(), trel::helpers::http::NewClient(),
                     env);
    // The context never ends, so a return from Start shows that it refused the settings.
    auto st = d.Start(trel::base::Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.error);
  }
}

TEST_F(DownloaderTest, StatusNeedsTheDiskUsage) {
  // Called without Start: a null manifest gives a status with disk figures and no assets.
  auto first = agent->generateStatus(nullptr);
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_TRUE(first->Assets.empty());
  EXPECT_LE(first->DiskSizeFree, first->DiskSizeTotal);
  // rmdir needs an empty directory, which holds because nothing has been downloaded. The asset
  // directory stays, so the error shows that the package directory is the one measured.
  ASSERT_EQ(::rmdir(dcps.c_str()), 0);
  auto failed = agent->generateStatus(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(),
            "error getting disk usage: statfs " + dcps + ": no such file or directory");
}

TEST_F(DownloaderTest, ResumeFetchesOnlyTheChunksNotRecorded) {
  // 4 x 16777216 + 10 bytes make five chunks, the last of 10 bytes.
  Asset a = serve(kSmall, 4 * kMiB16 + 10);
  list(a);
  listPackage(kPkg, "P", {{"a.mxf", kSmall}});
  // A previous run left chunks 0, 1 and 3 on disk and recorded; 2 and 4 hold zeros.
  std::string partial = a.data;
  std::fill(partial.begin() + 2 * kMiB16, partial.begin() + 3 * kMiB16, '\0');
  std::fill(partial.begin() + 4 * kMiB16, partial.end(), '\0');
  std::string path = dir.WriteFile("assets/" + kSmall, partial);
  // The digit b is 11 = 1 + 2 + 8, so bits 0, 1 and 3.
  ASSERT_TRUE(trel::helpers::SetXattr(path, mf::kChunksAttr, "b"));
  start();
  ASSERT_TRUE(eventually([&] { return exists(dcps + "/P_1b9d6bcd/a.mxf"); })) << log();
  auto got = ranges(kSmall);
  std::sort(got.begin(), got.end());
  // Chunk 2 begins at 2 x 16777216 = 33554432; chunk 4 begins at 67108864 and ends 9 bytes later.
  // Zeros left in place would fail the final hash.
  EXPECT_EQ(got, (std::vector<std::string>{"bytes=33554432-50331647", "bytes=67108864-67108873"}));
  EXPECT_EQ(trel::helpers::GetXattr(path, mf::kChunksAttr).value_or(""), "v");
}

// What a crash would leave at any record: the chunk holds its bytes, synced before its bit is set.
TEST_F(DownloaderTest, EveryChunkIsOnDiskAndSyncedWhenItIsRecorded) {
  Asset a = serve(kTwo, 2 * kMiB16 + 1, 'c');
  list(a);
  listPackage(kPkg, "P", {{"a.mxf", kTwo}});
  trel::testkit::DurableChunks durable(assets + "/" + kTwo, a.data, kMiB16);
  std::mutex seenMu;
  std::vector<std::string> seen;  // "<chunk> durable=<0|1> holds=<0|1>" at each record
  onRecorded = [&](const std::string& path, const trel::ranger::ByteRange& chunk) {
    if (path != assets + "/" + kTwo) return;
    std::lock_guard lock(seenMu);
    seen.push_back(fmt::format("{} durable={:d} holds={:d}", chunk.Header(),
                               durable.Durable(chunk.Index), durable.Holds(chunk.Index)));
  };
  start();
  ASSERT_TRUE(eventually([&] { return exists(dcps + "/P_1b9d6bcd/a.mxf"); })) << log();
  stop();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"bytes=0-16777215 durable=1 holds=1",
                                            "bytes=16777216-33554431 durable=1 holds=1",
                                            "bytes=33554432-33554432 durable=1 holds=1"}));
}

// The bytes of a chunk are digested as they are written: those of a transfer that broke off must
// not count when the chunk is fetched again, at the file's start or further in.
TEST_F(DownloaderTest, ChunksThatBreakOffAndAreFetchedAgainAreDigestedOnce) {
  const Asset one = serve(kSmall, 100, 's');
  const Asset two = serve(kTwo, kMiB16 + 100, 't');
  // The first transfer of each range sends other bytes and breaks off after this many: past the
  // writer's staging for the large chunk, so that some of them are written and digested.
  std::mutex cutMu;
  std::map<std::string, int64_t> cutAfter = {
      {"bytes=0-99", 40}, {"bytes=0-16777215", 3 << 20}, {"bytes=16777216-16777315", 50}};
  for (const Asset* a : {&one, &two}) {
    server.Handle("GET", "/files/" + a->id, [&, data = a->data](const RecordedRequest& r) {
      std::lock_guard lock(cutMu);
      auto it = cutAfter.find(r.Header("Range"));
      const bool breaks = it != cutAfter.end();
      Reply reply = Reply::Status(200, breaks ? std::string(data.size(), 'X') : data);
      reply.honourRange = true;
      if (breaks) {
        reply.cutAfter = it->second;
        cutAfter.erase(it);
      }
      return reply;
    });
  }
  list(one);
  list(two);
  listPackage(kPkg, "P", {{"a.mxf", kSmall}, {"b.mxf", kTwo}});
  start();
  ASSERT_TRUE(eventually([&] {
    return exists(dcps + "/P_1b9d6bcd/a.mxf") && exists(dcps + "/P_1b9d6bcd/b.mxf");
  })) << log();
  EXPECT_EQ(ranges(kSmall).size(), 2u);
  EXPECT_EQ(ranges(kTwo).size(), 4u);
  EXPECT_EQ(logCount("hash mismatch"), 0u);
}

TEST_F(DownloaderTest, ChunkAnsweredWithoutRangeIsRetriedWithGrowingWaits) {
  Asset a = serve(kSmall, 100);
  int calls = 0;
  server.Handle("GET", "/files/" + kSmall, [&, data = a.data](const RecordedRequest&) {
    Reply r = Reply::Status(200, data);
    r.honourRange = ++calls > 4;
    return r;
  });
  list(a);
  listPackage(kPkg, "P", {{"a.mxf", kSmall}});
  start();
  ASSERT_TRUE(eventually([&] { return exists(dcps + "/P_1b9d6bcd/a.mxf"); })) << log();
  EXPECT_EQ(clock->Sleeps(), (std::vector<trel::base::Duration>{5s, 10s, 15s, 15s}));
  EXPECT_EQ(logCount("unexpected status code 200: "), 4u);
}

TEST_F(DownloaderTest, FailedFinalVerificationClearsTheBitmapAndAssemblesNothing) {
  // Three chunks arrive without an error; only the hash over the whole file can show that they are
  // wrong.
  Asset a = serve(kSmall, 2 * kMiB16 + 5);
  a.hash = "qUqP5cyxm6YcTAhz05Hph5gvu9M=";  // not the served bytes
  list(a);
  listPackage(kPkg, "P", {{"a.mxf", kSmall}});
  start();
  ASSERT_TRUE(eventually([&] { return logCount("download was stopped ") == 1; })) << log();
  EXPECT_NE(
      log().find("final verification failed: hash mismatch for asset " + assets + "/" + kSmall),
      std::string::npos);
  // With no bit set, the next generation fetches every chunk again; kept bits would preserve the
  // bad bytes.
  EXPECT_EQ(trel::helpers::GetXattr(assets + "/" + kSmall, mf::kChunksAttr).value_or(""), "0");
  EXPECT_FALSE(exists(dcps + "/P_1b9d6bcd"));
}

TEST_F(DownloaderTest, AssetFailuresKeepThePackageUnassembled) {
  server.Handle("GET", "/asset/" + kSmall + "/download-url",
                [](const RecordedRequest&) { return Reply::Status(500); });
  // Only the length of the data reaches the manifest; no handler serves this file.
  list({kSmall, "abc", "qUqP5cyxm6YcTAhz05Hph5gvu9M="});
  listPackage(kPkg, "Link", {{"a.mxf", kSmall}});
  listPackage(kPkg2, "Unlisted", {{"b.mxf", kTwo}});  // kTwo is not under "assets"
  start();
  ASSERT_TRUE(eventually([&] { return logCount("download was stopped ") == 2; })) << log();
  std::string text = log();
  // The words appear twice because two layers put the same prefix on the error.
  EXPECT_NE(text.find("failed to fetch download link: failed to fetch download link: 500 Internal "
                      "Server Error"),
            std::string::npos);
  EXPECT_NE(text.find("failed to get asset info: asset " + kTwo + " not found in manifest"),
            std::string::npos);
  EXPECT_FALSE(exists(dcps + "/Link_1b9d6bcd"));
  EXPECT_FALSE(exists(dcps + "/Unlisted_7e8f9a0b"));
}

// A failure does not hold a package until the manifest changes: the asset that failed is tried
// again after a back-off that doubles, the one that arrived is not fetched again, and the package
// is assembled, all on the first manifest.
TEST_F(DownloaderTest, FailedAssetsAreTriedAgainAfterABackOffWithoutANewManifest) {
  holdAssetRetries = false;
  Asset a = serve(kSmall, 1000), b = serve(kTwo, 2000, 'b');
  std::atomic<int> links{0};
  server.Handle("GET", "/asset/" + kSmall + "/download-url", [&](const RecordedRequest&) {
    if (++links <= 2) return Reply::Status(500, "link service down");
    return Reply::JSON(
        json{{"id", kSmall}, {"downloadLink", server.URL("/files/" + kSmall)}}.dump());
  });
  list(a);
  list(b);
  listPackage(kPkg, "P", {{"a.mxf", kSmall}, {"b.mxf", kTwo}});
  start();
  ASSERT_TRUE(eventually([&] { return exists(dcps + "/P_1b9d6bcd/a.mxf"); })) << log();
  EXPECT_TRUE(exists(dcps + "/P_1b9d6bcd/b.mxf"));
  EXPECT_TRUE(trel::testkit::ReadFile(assets + "/" + kSmall) == a.data);
  EXPECT_EQ(links.load(), 3);
  EXPECT_EQ(ranges(kTwo).size(), 1u) << "what arrived is not fetched again";
  EXPECT_EQ(clock->Sleeps(), (std::vector<trel::base::Duration>{1min, 2min}));
  EXPECT_EQ(logCount("msg=\"retrying failed assets\" dcp=P_1b9d6bcd assets=1"), 2u) << log();
  EXPECT_EQ(statusCount(), 1u) << "no new manifest was needed";
}

TEST_F(DownloaderTest, EmptyAndCachedAssetsNeedNoChunkRequests) {
  Asset empty = serve(kSmall, 0);
  Asset cached = serve(kTwo, 5000);
  std::string path =
      dir.WriteFile("assets/" + kTwo, std::string(5000, 'z'));  // content is not checked
  ASSERT_TRUE(trel::testkit::CacheHash(path, "any non-empty value"));
  list(empty);
  list(cached);
  listPackage(kPkg, "P", {{"empty.txt", kSmall}, {"cached.mxf", kTwo}});
  start();
  ASSERT_TRUE(eventually([&] { return exists(dcps + "/P_1b9d6bcd/cached.mxf"); })) << log();
  EXPECT_TRUE(ranges(kSmall).empty());
  EXPECT_TRUE(ranges(kTwo).empty());
  EXPECT_EQ(server.Count("/asset/" + kTwo + "/download-url"), 0);
  EXPECT_EQ(trel::helpers::GetXattr(assets + "/" + kSmall, mf::kVerifiedAttr).value_or(""),
            "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
  tick();
  json later = status(1);
  std::map<std::string, uint64_t> done;
  for (const auto& a : later["assets"]) done[a["id"]] = a["bytesCompleted"];
  EXPECT_EQ(done, (std::map<std::string, uint64_t>{{kSmall, 0}, {kTwo, 5000}}));
}

// A cached hash is proof of a complete asset only while its stamp matches the file: bytes changed
// since it was cached send the agent to its own records, which find nothing done.
TEST_F(DownloaderTest, ACachedHashWhoseStampNoLongerMatchesIsNoProof) {
  Asset cached = serve(kTwo, 5000);
  std::string path = dir.WriteFile("assets/" + kTwo, cached.data);
  ASSERT_TRUE(trel::testkit::CacheHash(path, cached.hash));
  ASSERT_TRUE(trel::testkit::FlipByte(path, 10));
  list(cached);
  listPackage(kPkg, "P", {{"cached.mxf", kTwo}});
  start();
  ASSERT_TRUE(eventually([&] { return exists(dcps + "/P_1b9d6bcd/cached.mxf"); })) << log();
  EXPECT_EQ(server.Count("/asset/" + kTwo + "/download-url"), 1);
  EXPECT_FALSE(ranges(kTwo).empty());
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), cached.data);
}

TEST_F(DownloaderTest, StatusOfAnAssetNotYetOnDiskIsZero) {
  server.Handle("GET", "/asset/" + kSmall + "/download-url", [](const RecordedRequest&) {
    Reply r = Reply::Status(500);
    // The delay holds the download at the link request while the second status is built.
    r.delay = 300ms;
    return r;
  });
  list({kSmall, std::string(100, 'x'), "qUqP5cyxm6YcTAhz05Hph5gvu9M="});
  listPackage(kPkg, "P", {{"a.mxf", kSmall}});
  start();
  // The status takes its asset list from the current manifest, so that must be stored before the
  // tick.
  ASSERT_TRUE(eventually([&] { return agent->Current() != nullptr; }));
  tick();
  json later = status(1);
  ASSERT_EQ(later["assets"].size(), 1u);
  EXPECT_EQ(later["assets"][0], (json{{"id", kSmall}, {"bytesCompleted", 0}}));
}

// A download link that expires: a chunk refused with 403 fetches a fresh link before its next
// attempt (it used to retry the expired one for ever); the waits stay as they were.
TEST_F(DownloaderTest, RefusedLinkIsFetchedAgainBeforeTheNextAttempt) {
  Asset a = serve(kSmall, 1000);
  std::atomic<int> links{0};
  server.Handle("GET", "/asset/" + kSmall + "/download-url", [&](const RecordedRequest&) {
    const int n = ++links;
    return Reply::JSON(
        json{{"id", kSmall},
             {"downloadLink", server.URL("/files/" + kSmall) + "?gen=" + std::to_string(n)}}
            .dump());
  });
  server.Handle("GET", "/files/" + kSmall, [data = a.data](const RecordedRequest& r) {
    if (r.query != "gen=3") return Reply::Status(403, "Link Expired");
    Reply ok = Reply::Status(200, data);
    ok.honourRange = true;
    return ok;
  });
  list(a);
  listPackage(kPkg, "P", {{"a.mxf", kSmall}});
  start();
  ASSERT_TRUE(eventually([&] { return exists(dcps + "/P_1b9d6bcd/a.mxf"); })) << log();
  EXPECT_EQ(links.load(), 3);
  EXPECT_EQ(clock->Sleeps(), (std::vector<trel::base::Duration>{5s, 10s}));
}

// An asset-map id such as "/../../." would make the package folder climb out of the package
// directory: the map is refused with a log line, nothing is fetched or created for it, and the
// clean-up removes nothing beside the package directory.
TEST_F(DownloaderTest, AssetMapWhoseFolderWouldLeaveThePackageDirectoryIsRefused) {
  Asset a = serve(kSmall, 100);
  Asset b = serve(kTwo, 100, 'b');
  const std::string unrelated = dir.WriteFile("unrelated.txt", "keep");
  list(a);
  list(b);
  // The id is exactly eight characters, so the folder would be dcps/X_/../../. and resolve to the
  // directory above dcps.
  listPackage("/../../.", "X", {{"a.mxf", kSmall}});
  listPackage(kPkg, "Fine", {{"b.mxf", kTwo}});
  start();
  ASSERT_TRUE(eventually([&] { return exists(dcps + "/Fine_1b9d6bcd/b.mxf"); })) << log();
  ASSERT_TRUE(eventually([&] { return logCount("Refusing a DCP folder outside") > 0; })) << log();
  tick();  // a clean-up with the same manifest
  EXPECT_EQ(trel::testkit::ReadFile(unrelated), "keep");
  EXPECT_TRUE(ranges(kSmall).empty()) << "the refused map's asset was fetched";
  EXPECT_FALSE(exists(dir.Path("a.mxf")));
  EXPECT_FALSE(exists(dcps + "/X_"));
  EXPECT_FALSE(exists(dir.Root() + "/../a.mxf"));
}

// The manifest grows an asset while it is under way: its bitmap was built for the old size, so
// every chunk is fetched for the new one (only the new tail was, and the final hash failed).
TEST_F(DownloaderTest, AssetWhoseSizeChangesIsFetchedWhole) {
  // Three chunks before, four after: bits recorded for the old file say nothing about the new
  // bytes.
  const int64_t oldSize = 2 * kMiB16 + 5;
  const std::string oldData = content(oldSize, 'o');
  Asset grown = serve(kSmall, 3 * kMiB16 + 7, 'n');
  // Each generation fetches its link once: the first one's bytes are the old file, whose second
  // chunk never arrives; the second one's are the grown file.
  std::atomic<int> version{1};
  server.Handle("GET", "/asset/" + kSmall + "/download-url", [&](const RecordedRequest&) {
    const std::string link = server.URL("/files/" + kSmall) + "?v=" + std::to_string(version);
    return Reply::JSON(json{{"id", kSmall}, {"downloadLink", link}}.dump());
  });
  std::atomic<int> grownRanges{0};
  server.Handle("GET", "/files/" + kSmall, [&](const RecordedRequest& r) {
    const bool old = r.query == "v=1";
    // Chunk 1 is refused each time, which keeps the first generation busy until it is replaced.
    if (old && r.Header("Range") == "bytes=16777216-33554431") return Reply::Status(500);
    if (!old) grownRanges++;
    Reply ok = Reply::Status(200, old ? oldData : grown.data);
    ok.honourRange = true;
    return ok;
  });
  {
    std::lock_guard lock(mu);
    manifest["assets"][kSmall] = {{"size", oldSize}, {"hash", "cXVpdGUgYW5vdGhlciBoYXNoISE="}};
  }
  listPackage(kPkg, "P", {{"a.mxf", kSmall}});
  start();
  // At least four requests for three chunks mean that a retry has begun.
  ASSERT_TRUE(eventually([&] { return ranges(kSmall).size() >= 4; })) << log();
  // The link version changes before the manifest does, so the new generation cannot pick up the
  // old bytes.
  version = 2;
  list(grown);
  tick();
  ASSERT_TRUE(eventually([&] { return exists(dcps + "/P_1b9d6bcd/a.mxf"); })) << log();
  // A plain comparison keeps a failure from printing about 48 MiB.
  EXPECT_TRUE(trel::testkit::ReadFile(assets + "/" + kSmall) == grown.data);
  // One request per chunk of the grown file, those already recorded for the old size included.
  EXPECT_EQ(grownRanges.load(), 4);
  EXPECT_EQ(logCount("final verification failed"), 0u) << log();
}

// A generation replaced while its last chunk is in flight does not assemble: the links it made
// would name assets the new manifest no longer lists and keep their space after the clean-up.
TEST_F(DownloaderTest, ReplacedGenerationDoesNotAssemble) {
  Asset a = serve(kSmall, 100, 'a');
  Asset b = serve(kTwo, 100, 'b');
  Asset c = serve(kExact, 100, 'c');
  server.Handle("GET", "/files/" + kTwo, [data = b.data](const RecordedRequest&) {
    Reply slow = Reply::Status(200, data);
    slow.honourRange = true;
    slow.delay = 1500ms;  // in flight when the manifest changes; it completes all the same
    return slow;
  });
  list(a);
  list(b);
  listPackage(kPkg, "P", {{"a.mxf", kSmall}, {"b.mxf", kTwo}});
  start();
  // The request has reached the server, so the manifest changes while the answer is still held
  // back.
  ASSERT_TRUE(eventually([&] { return !ranges(kTwo).empty(); })) << log();
  {
    // The poller posts only at the start and on a tick, so it does not see the half-edited
    // manifest.
    std::lock_guard lock(mu);
    manifest["assets"] = json::object();
    manifest["assetMaps"] = json::array();
  }
  list(c);
  // The same id and title give the same folder name, so the clean-up would keep the folder and
  // links made by the old generation would still show below.
  listPackage(kPkg, "P", {{"c.mxf", kExact}});
  tick();
  ASSERT_TRUE(eventually([&] { return exists(dcps + "/P_1b9d6bcd/c.mxf"); })) << log();
  ASSERT_TRUE(eventually([&] { return !exists(assets + "/" + kTwo); })) << log();
  EXPECT_FALSE(exists(dcps + "/P_1b9d6bcd/a.mxf"));
  EXPECT_FALSE(exists(dcps + "/P_1b9d6bcd/b.mxf"));
}

// An asset file planted in the asset directory as a link to a file elsewhere is never written
// through (it was sized, written and marked through the link): the asset fails, the file outside
// keeps its bytes, and the package is not assembled.
TEST_F(DownloaderTest, AssetFileThatIsALinkOutIsRefused) {
  Asset a = serve(kSmall, 100);
  trel::testkit::TempDir outside;
  const std::string victim = outside.WriteFile("notes.txt", "outside bytes");
  ASSERT_EQ(::mkdir(assets.c_str(), 0755) == 0 || errno == EEXIST, true);
  // The link is named after the listed asset, so the clean-up keeps it and the download meets it.
  ASSERT_EQ(::symlink(victim.c_str(), (assets + "/" + kSmall).c_str()), 0);
  list(a);
  listPackage(kPkg, "P", {{"a.mxf", kSmall}});
  start();
  ASSERT_TRUE(eventually([&] { return logCount("download was stopped ") == 1; })) << log();
  EXPECT_NE(log().find("refusing"), std::string::npos) << log();
  EXPECT_EQ(trel::testkit::ReadFile(victim), "outside bytes");
  // The target has neither new bytes nor an attribute: the refusal comes before the expected hash
  // is stored and before a chunk is requested.
  EXPECT_FALSE(trel::helpers::GetXattr(victim, mf::kExpectedHashAttr));
  EXPECT_TRUE(ranges(kSmall).empty());
  EXPECT_FALSE(exists(dcps + "/P_1b9d6bcd"));
}

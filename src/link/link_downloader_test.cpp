/*
 * Runs the link downloader end to end against a fake link service and a temporary destination,
 * then checks the files, the requests the service saw, the log and the database left behind. The
 * fixture publishes one package with a two-chunk, a one-chunk and an empty asset, and a helper
 * makes one whole run out of construction, Init and Finish. Tests about resuming or repairing call
 * that helper twice: the second run gets a new downloader, so it knows of the first only what the
 * database and the files hold. Failures are injected through the service's Fault hook, which
 * answers a chosen request in place of the normal reply.
 */
#include "link/link_downloader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "base/inside.hpp"
#include "helpers/hash.hpp"
#include "helpers/json_request.hpp"
#include "link/link_test_support.hpp"
#include "testkit/durable_chunks.hpp"
#include "testkit/temp_dir.hpp"

TREL_TESTKIT_WATCH_SYNCS()

namespace trel::link {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::FakeLinkService;
using testsupport::PatternBytes;

constexpr int64_t kMiB = 1 << 20;

// GoogleTest builds a new fixture for each test, so no test sees another's files, request counts
// or log lines. Runs within one test share all of these, which is why counts after a second run
// include the first run's requests.
class LinkDownloaderTest : public ::testing::Test {
 protected:
  // The strings big_ and small_ have initialisers of their own, which run before this body, so
  // they are ready to be served here. Assets are listed in the order the downloader starts them
  // and logs them.
  LinkDownloaderTest() {
    auto& map = service_.AddMap("0f3a92c1-7d2e-4a1b", "My Film: Part 2");
    service_.AddAsset(map, "a-big", "video/reel1.mxf", big_);
    service_.AddAsset(map, "a-small", "ASSETMAP.xml", small_);
    service_.AddAsset(map, "a-empty", "empty.txt", "");
    service_.Publish();
  }

  DownloadOptions options(int parallelism = 4, log::Progress progress = {}) {
    return {.Link = FakeLinkService::kLink,
            .DestinationDir = dir_.Root(),
            .Host = service_.Host(),
            .Logger = log::Logger(logs_.sink()),
            .Parallelism = parallelism,
            .Progress = std::move(progress)};
  }

  // One whole run as the command makes it: construct, Init, Finish.
  base::Status run(int parallelism = 4, log::Progress progress = {}) {
    // The downloader dies when this function returns, which frees the database of a failed run for
    // the next one to open.
    auto d = NewTrelLinkDownloader(options(parallelism, std::move(progress)));
    if (!d) return base::Fail(d.error());
    // Init has to come first: it fills the usage whose assets Finish downloads.
    if (auto usage = (*d)->Init(base::Context::Background()); !usage)
      return base::Fail(usage.error());
    return (*d)->Finish(base::Context::Background());
  }

  // The folder name comes from the title and the id: the colon and each space of "My Film: Part 2"
  // become underscores, and the id gives its first eight characters, 0f3a92c1.
  std::string folder() const { return dir_.Path("My_Film__Part_2-0f3a92c1"); }
  std::string dbPath() const { return dir_.Path(std::string(FakeLinkService::kLink) + ".db"); }

  const std::string big_ = PatternBytes(2 * kMiB * 8 + 10, 7);  // two chunks: 16 MiB and 10 bytes
  const std::string small_ = "<AssetMap/>";
  FakeLinkService service_;
  testkit::TempDir dir_;
  log::MemorySink logs_;
};

TEST_F(LinkDownloaderTest, DownloadsVerifiesAndRemovesTheDatabase) {
  ASSERT_TRUE(run()) << logs_.Text();
  EXPECT_TRUE(testkit::ReadFile(folder() + "/video/reel1.mxf") == big_) << "content differs";
  EXPECT_EQ(testkit::ReadFile(folder() + "/ASSETMAP.xml"), small_);
  // The size-0 asset has no chunk, yet its empty file is there and verified.
  EXPECT_EQ(access((folder() + "/empty.txt").c_str(), F_OK), 0);
  EXPECT_EQ(service_.Count("/files/a-empty"), 0);
  // A successful Finish closes and removes the database, so its absence shows that the run went to
  // the very end.
  EXPECT_NE(access(dbPath().c_str(), F_OK), 0);
  EXPECT_EQ(service_.Creations(), 1);
  auto ranges = service_.Ranges("/files/a-big");
  // The two chunks run at once and may be requested in either order, so they are sorted before
  // comparing.
  std::sort(ranges.begin(), ranges.end());
  EXPECT_THAT(ranges, ElementsAre("bytes=0-16777215", "bytes=16777216-16777225"));

  const std::string text = logs_.Text();
  for (const char* msg :
       {"msg=finding.usage", "msg=creating.usage", "msg=created.usage", "msg=loading.usage",
        "msg=loaded.usage", "msg=downloading.assetmap", "msg=downloading.asset",
        "msg=downloading.chunk", "msg=downloaded.chunk", "msg=verifying.asset"}) {
    EXPECT_THAT(text, HasSubstr(msg));
  }
  EXPECT_THAT(text, HasSubstr("link=L1 usage=u1"));
  EXPECT_THAT(text, HasSubstr("chunk=\"bytes=16777216-16777225\""));
  EXPECT_THAT(text, Not(HasSubstr("X-Signature=s"))) << "pre-signed URLs stay out of the log";
}

TEST_F(LinkDownloaderTest, ResumeReusesTheUsageAndFetchesNoChunkTwice) {
  // The second chunk of the big asset fails once; every other chunk is recorded.
  std::atomic<int> failures = 0;
  // Returning nullopt lets the service answer as usual. The counter is raised only when path and
  // range both match, because && stops early, so exactly the first request for this chunk gets the
  // 403.
  service_.Fault = [&](const testkit::RecordedRequest& req) -> std::optional<testkit::Reply> {
    if (req.path == "/files/a-big" && req.Header("Range") == "bytes=16777216-16777225" &&
        failures++ == 0) {
      return testkit::Reply::Status(403, "AccessDenied");
    }
    return std::nullopt;
  };
  // With a parallelism of 1 the second chunk is handed out only after the first has ended and been
  // recorded, so the failure cannot overtake that record.
  auto first = run(1);
  // The 403 is served only once, so this also shows that the chunk is not retried within the run:
  // a second try would have succeeded.
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), helpers::Err400Series)) << first.error().What();
  EXPECT_EQ(access(dbPath().c_str(), F_OK), 0) << "a failed run keeps its progress";

  // The chunks found on disk count as done, so the count reaches the usage's total.
  log::Terminal screen([](std::string_view) {});
  log::ProgressCounts counted;
  {
    log::ProgressLine line(screen);
    ASSERT_TRUE(run(1, line.Counter())) << logs_.Text();
    counted = line.Counter().Read();
  }
  // The empty asset adds no bytes but counts as a file: 16777226 + 11 = 16777237 bytes in 3 files.
  const auto total = static_cast<int64_t>(big_.size() + small_.size());
  EXPECT_EQ(counted.bytesTotal, total);
  EXPECT_EQ(counted.bytesDone, total);
  EXPECT_EQ(counted.filesTotal, 3);
  EXPECT_EQ(counted.filesDone, 3);
  EXPECT_EQ(service_.Creations(), 1) << "the recorded usage is reused";
  // The list holds the first chunk, its failed neighbour and the repeat from the second run. It
  // needs no sorting, since one chunk of an asset runs at a time.
  EXPECT_THAT(
      service_.Ranges("/files/a-big"),
      ElementsAre("bytes=0-16777215", "bytes=16777216-16777225", "bytes=16777216-16777225"));
  // The small asset may be fetched in the first run or left to the second, depending on when the
  // failure is noticed; either way it is requested once.
  EXPECT_EQ(service_.Count("/files/a-small"), 1);
  EXPECT_THAT(logs_.Text(), HasSubstr("msg=found.chunk"));
  EXPECT_TRUE(testkit::ReadFile(folder() + "/video/reel1.mxf") == big_) << "content differs";
}

// What a crash would leave at any record, and what a run stopped by a failing chunk leaves: every
// recorded chunk holds its bytes, and they were synced before the record.
TEST_F(LinkDownloaderTest, EveryRecordedChunkIsOnDiskAndSyncedWhenItIsRecorded) {
  const std::string bigPath = folder() + "/video/reel1.mxf";
  testkit::DurableChunks durable(bigPath, big_, ranger::kChunkSize);
  // The second chunk of the big asset breaks off after 5 of its 10 bytes.
  service_.Fault = [](const testkit::RecordedRequest& req) -> std::optional<testkit::Reply> {
    // The range alone picks out the request, as no other asset reaches that far. Every such
    // request breaks off, so a repeated try could not complete the chunk either.
    if (req.Header("Range") != "bytes=16777216-16777225") return std::nullopt;
    testkit::Reply r = testkit::Reply::Status(200, "0123456789");
    r.cutAfter = 5;
    return r;
  };
  // The callback runs on the chunk pool's threads, so the list needs a lock.
  std::mutex mu;
  std::vector<std::string> seen;  // "<chunk> durable=<0|1> holds=<0|1>" at each record
  DownloadOptions o = options(4);
  o.ChunkRecorded = [&](const std::string& location, const ranger::ByteRange& chunk) {
    // The small asset's chunk is reported too, but only the big file is being watched.
    if (location != bigPath) return;
    std::lock_guard lock(mu);
    seen.push_back(fmt::format("{} durable={:d} holds={:d}", chunk.Header(),
                               durable.Durable(chunk.Index), durable.Holds(chunk.Index)));
  };
  {
    // The inner scope ends the downloader, and with it its hold on the database, before the test
    // opens the same file below.
    auto d = NewTrelLinkDownloader(std::move(o));
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->Init(base::Context::Background()));
    ASSERT_FALSE((*d)->Finish(base::Context::Background()));
  }
  // A failed chunk goes to chunkFailed before the callback is reached, so only the first chunk is
  // reported.
  EXPECT_THAT(seen, ElementsAre("bytes=0-16777215 durable=1 holds=1"));

  auto db = kv::Database::Open(dbPath(), {});
  ASSERT_TRUE(db) << db.error().What();
  // The set key is the package id, a colon and the asset id, as the downloader builds it.
  auto recorded = hashsetstore::DB(**db).SMEMBERS("0f3a92c1-7d2e-4a1b:a-big");
  ASSERT_TRUE(recorded) << recorded.error().What();
  EXPECT_THAT(*recorded, ElementsAre("bytes=0-16777215")) << "the broken chunk is not recorded";
  EXPECT_TRUE(durable.Holds(0));
}

TEST_F(LinkDownloaderTest, MismatchIsForgottenSoTheNextRunRepairsIt) {
  std::atomic<int> served = 0;
  service_.Fault = [&](const testkit::RecordedRequest& req) -> std::optional<testkit::Reply> {
    // Other paths leave the counter alone, so only the first request for the small asset gets the
    // wrong bytes.
    if (req.path != "/files/a-small" || served++ > 0) return std::nullopt;
    testkit::Reply wrong;
    // The wrong body has the right length, so the chunk arrives and is recorded normally and only
    // the hash check can notice it.
    wrong.body = std::string(small_.size(), 'X');
    wrong.honourRange = true;
    return wrong;
  };
  auto first = run();
  ASSERT_FALSE(first);
  const std::string want =
      fmt::format("hash mismatch: expected {}, got {} on asset 0f3a92c1-7d2e-4a1b:a-small at {}",
                  testkit::Sha1Base64(small_), testkit::Sha1Base64(std::string(small_.size(), 'X')),
                  folder() + "/ASSETMAP.xml");
  EXPECT_EQ(first.error().What(), want);
  EXPECT_THAT(logs_.Text(), HasSubstr("level=ERROR msg=verification.failed"));

  ASSERT_TRUE(run()) << logs_.Text();
  EXPECT_EQ(testkit::ReadFile(folder() + "/ASSETMAP.xml"), small_);
  EXPECT_EQ(service_.Count("/files/a-small"), 2);
  // Both chunks of the big asset are handed out before the small one starts, so its 2 requests all
  // belong to the first run. Its chunk records alone spare it a second fetch, even if the small
  // asset's failure came before its own check.
  EXPECT_EQ(service_.Count("/files/a-big"), 2) << "verified assets are not fetched again";
}

// Files are written in place and never cut, so bytes that an older file left past the asset's end
// stay in it; the hash compared is the whole file's, however it is computed.
TEST_F(LinkDownloaderTest, AnOlderLongerFileFailsOnceThenIsRepaired) {
  const std::string location = folder() + "/video/reel1.mxf";
  std::filesystem::create_directories(folder() + "/video");
  // The old file is ten bytes longer than the asset. The download overwrites the dots but not the
  // tail, so the hash covers 16777226 + 10 = 16777236 bytes.
  const std::string stale = std::string(big_.size(), '.') + "older tail";
  dir_.WriteFile("My_Film__Part_2-0f3a92c1/video/reel1.mxf", stale);
  auto st = run();
  ASSERT_FALSE(st);
  const std::string whole = big_ + "older tail";
  EXPECT_EQ(
      st.error().What(),
      fmt::format("hash mismatch: expected {}, got {} on asset 0f3a92c1-7d2e-4a1b:a-big at {}",
                  testkit::Sha1Base64(big_), testkit::Sha1Base64(whole), location));
  // The mismatch cuts the older tail away, so the next run fetches the asset again and passes.
  EXPECT_TRUE(testkit::ReadFile(location) == big_) << "the older tail is still there";
  ASSERT_TRUE(run()) << logs_.Text();
  EXPECT_TRUE(testkit::ReadFile(location) == big_);
}

TEST_F(LinkDownloaderTest, ParallelismBelowOneFetchesOneChunkOfAnAssetAtATime) {
  service_.SetDelay(50ms);
  // A parallelism of 0 is raised to 1. The second chunk is small and goes to the other pool, yet
  // it still waits, because the limit per asset holds across both pools.
  ASSERT_TRUE(run(0)) << logs_.Text();
  EXPECT_EQ(service_.MaxInFlightOf("/files/a-big"), 1);
}

// The chunks of one asset, and those of the next assets, share the pool: both chunks of the big
// asset and the small asset's one run at once, and the log still reads asset after asset.
TEST_F(LinkDownloaderTest, ChunksOfOneAssetAndOfTheNextRunInParallel) {
  service_.SetDelay(600ms);  // long enough for the next asset to start beside them
  ASSERT_TRUE(run(4)) << logs_.Text();
  EXPECT_EQ(service_.MaxInFlightOf("/files/a-big"), 2);
  // Two chunks of the big asset plus one of the small; the empty asset makes no request.
  EXPECT_EQ(service_.MaxInFlight(), 3);
  std::vector<std::string> order;
  for (const std::string& line : logs_.Lines()) {
    for (const char* msg : {"downloading.asset", "verifying.asset"}) {
      // The space after the message keeps "downloading.asset" from matching
      // "downloading.assetmap".
      if (line.find(std::string(" msg=") + msg + " ") == std::string::npos) continue;
      // The text " asset=" is 7 characters long, and the next 7 are kept. That is all of
      // "a-small", while the shorter "a-big" brings along a space and the p of the "path"
      // attribute, hence "a-big p" below.
      order.push_back(std::string(msg) + " " + line.substr(line.find(" asset=") + 7, 7));
    }
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"downloading.asset a-big p", "verifying.asset a-big p",
                                      "downloading.asset a-small", "verifying.asset a-small",
                                      "downloading.asset a-empty", "verifying.asset a-empty"}));
}

TEST_F(LinkDownloaderTest, OptionErrors) {
  const struct {
    const char* want;
    std::function<void(DownloadOptions&)> change;
  } cases[] = {
      {"link is required", [](DownloadOptions& o) { o.Link.clear(); }},
      {"TrelLink API host is required", [](DownloadOptions& o) { o.Host.clear(); }},
      {"destination directory is required", [](DownloadOptions& o) { o.DestinationDir.clear(); }},
  };
  for (const auto& c : cases) {
    // Each case starts from complete options, so the cleared field is the only one that can be
    // reported.
    DownloadOptions o = options();
    c.change(o);
    auto d = NewTrelLinkDownloader(o);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().What(), c.want);
  }
  DownloadOptions inFile = options();
  dir_.WriteFile("file", "x");
  // The parent of this directory is a regular file, so creating it fails, and the error names that
  // parent.
  inFile.DestinationDir = dir_.Path("file/sub");
  auto d = NewTrelLinkDownloader(inFile);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().What(), "failed to create destination directory: mkdir " + dir_.Path("file") +
                                  ": not a directory");
}

TEST_F(LinkDownloaderTest, SecondDownloaderOnTheSameDestinationGivesUpAfterASecond) {
  auto first = NewTrelLinkDownloader(options());
  ASSERT_TRUE(first) << first.error().What();
  const auto start = base::Clock::now();
  // The first downloader is still alive and holds the database. One process is enough for this
  // test, since flock treats two separate opens of a file as rivals.
  auto second = NewTrelLinkDownloader(options());
  const auto waited = base::Clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().What(), "failed to set up database: timeout");
  // The lower bound shows that the full lock timeout was waited out; the upper one leaves room for
  // a slow machine but catches an endless wait.
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 3s);
}

TEST_F(LinkDownloaderTest, AssetPathLeadingOutIsRefusedAndNothingIsWritten) {
  FakeLinkService evil;
  auto& map = evil.AddMap("m1", "T");
  evil.AddAsset(map, "bad", "../../escaped", "payload");
  evil.Publish();
  DownloadOptions o = options();
  o.Host = evil.Host();
  // The destination lies one level down, so that "../../escaped", taken from the package folder,
  // would land in the temporary directory, where the test can look for it.
  o.DestinationDir = dir_.Path("dest");
  auto d = NewTrelLinkDownloader(o);
  ASSERT_TRUE(d);
  // Init accepts this usage; the refusal comes from Finish, when the asset's location is worked
  // out and before any chunk is requested.
  ASSERT_TRUE((*d)->Init(base::Context::Background()));
  auto st = (*d)->Finish(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("refusing asset bad"));
  EXPECT_EQ(evil.Count("/files/bad"), 0);
  EXPECT_NE(access(dir_.Path("escaped").c_str(), F_OK), 0);
}

// Links planted in the destination (a package folder, an asset's file) that point out of it are
// never written through: the download is refused and the file outside keeps its bytes.
TEST_F(LinkDownloaderTest, LinksOutOfTheDestinationAreNeverWrittenThrough) {
  for (bool folderIsTheLink : {true, false}) {
    SCOPED_TRACE(folderIsTheLink ? "package folder" : "asset file");
    testkit::TempDir outside;
    const std::string victim = outside.WriteFile("video/reel1.mxf", "outside bytes");
    // Both cases share one destination, so the folder left by the previous one goes first. When it
    // is a link, remove_all deletes the link itself and does not follow it.
    std::filesystem::remove_all(folder());
    if (folderIsTheLink) {
      std::filesystem::create_directory_symlink(outside.Root(), folder());
    } else {
      std::filesystem::create_directories(folder() + "/video");
      std::filesystem::create_symlink(victim, folder() + "/video/reel1.mxf");
    }
    // A failed run keeps its database; removing it makes the second case start without records
    // from the first.
    std::filesystem::remove(dbPath());
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrOutsideDir)) << st.error().What();
    EXPECT_EQ(testkit::ReadFile(victim), "outside bytes");
    // With the folder as the link, the small asset would have ended up here had it been followed.
    EXPECT_FALSE(std::filesystem::exists(outside.Path("ASSETMAP.xml")));
  }
}

TEST_F(LinkDownloaderTest, ExpiredLinkEndsInitWithTheServiceError) {
  testkit::FakeHttpServer expired;
  // With an empty database, the first request is the one that registers a usage, so Init ends
  // there and never gets to load one.
  expired.Script("POST", "/links/L1/usage", {testkit::Reply::Status(404, "Link Expired")});
  DownloadOptions o = options();
  o.Host = expired.URL();
  auto d = NewTrelLinkDownloader(o);
  ASSERT_TRUE(d);
  auto usage = (*d)->Init(base::Context::Background());
  ASSERT_FALSE(usage);
  EXPECT_TRUE(base::Is(usage.error(), helpers::Err400Series));
  EXPECT_EQ(usage.error().What(), "received a 400-series error from the server: Link Expired");
}

}  // namespace
}  // namespace trel::link

/*
 * Runs link downloads against a fake HTTP server and checks the progress lines, the files on disk
 * and the requests the server saw. Setup prepares the folder and the database and writes the first
 * report; Download and Verify can then be called one by one, while Finish takes the download to
 * its end in one call. The resume tests run twice over the same directory, with the first TLODB
 * destroyed before the second Setup. The last tests need no server: they check how errors are
 * classified and logged and how a progress line is encoded.
 */
#include "link/link_operator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "helpers/json_request.hpp"
#include "link/link_test_support.hpp"
#include "ranger/chunk_pools.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::link {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::FakeLinkService;
using testsupport::PatternBytes;

constexpr int64_t kKiB = 1024;

// Lines written by the operator, kept for the test.
class Lines {
 public:
  // The callback holds a pointer to this object, so a Lines must outlive the TLODB that reports to
  // it; the tests declare it first. With the default period of 10s a short test sees just the
  // report that Setup writes.
  OperatorIO IO(base::Duration every = 10s) {
    return {.Out =
                [this](std::string_view l) {
                  // Lets a report arrive on one thread while the test reads on another.
                  std::lock_guard lock(mu_);
                  lines_.emplace_back(l);
                },
            .ReportEvery = every};
  }
  // Returns a copy, so a test can walk the lines while more are added.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// gtest builds a new fixture for each test, so the directory starts empty and the request counts
// start at zero. Two runs inside one test share dir_, which is how the second finds the database
// and files of the first.
class LinkOperatorTest : public ::testing::Test {
 protected:
  void addDefaultPackage() {
    // The reference points into the service's vector of maps, so it must not be used after another
    // AddMap.
    auto& map = service_.AddMap("m1-x", "Film");
    service_.AddAsset(map, "a1", "reel/video.mxf", big_);
    service_.AddAsset(map, "a2", "ASSETMAP.xml", small_);
    service_.Publish();
  }
  // The link and usage IDs must equal kLink and kUsage of the fake service, which routes only
  // those.
  TrelLinkOp op() const {
    return {.DestinationDir = dir_.Root(),
            .TrelLinkID = "L1",
            .UsageID = "u1",
            .Host = service_.Host()};
  }
  // A failed Setup is recorded but does not end the test, so callers assert the pointer before
  // using it. The explicit move is needed because a structured binding is not moved from
  // implicitly on return.
  std::unique_ptr<TLODB> setup(Lines& lines, base::Duration every = 10s) {
    auto [tlodb, st] = op().Setup(base::Context::Background(), lines.IO(every));
    EXPECT_TRUE(st) << st.error().What();
    return std::move(tlodb);
  }
  // Title "Film" and map ID "m1-x" give Film-m1: the part of the ID after the dash is left out.
  std::string folder() const { return dir_.Path("Film-m1"); }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.Root())) {
      out.push_back(std::filesystem::relative(e.path(), dir_.Root()).string());
    }
    // Directory iteration has no fixed order. Byte order puts capitals first, so ASSETMAP.xml
    // comes before reel.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The two files have 614400 and 18 bytes; progressLine spells both sizes out, so they must
  // change together.
  const std::string big_ = PatternBytes(600 * kKiB, 3);
  const std::string small_ = "<AssetMap & more/>";
  FakeLinkService service_;
  testkit::TempDir dir_;
};

// Gives the exact text of a report for the default package, key order and final newline included.
// Doubled braces are fmt's escape for a single brace; the four {} take the arguments in order.
std::string progressLine(int64_t a1Bytes, bool a1Verified, int64_t a2Bytes, bool a2Verified) {
  return fmt::format(
      R"({{"trellinkId":"L1","usageId":"u1","progress":[{{"assetMapId":"m1-x","assetDetails":[)"
      R"({{"assetId":"a1","downloadedBytes":{},"size":614400,"isVerified":{}}},)"
      R"({{"assetId":"a2","downloadedBytes":{},"size":18,"isVerified":{}}}]}}]}})"
      "\n",
      a1Bytes, a1Verified, a2Bytes, a2Verified);
}

TEST_F(LinkOperatorTest, SetupAllocatesTemporaryFilesAndReportsOnce) {
  addDefaultPackage();
  Lines lines;
  auto tlodb = setup(lines);
  ASSERT_TRUE(tlodb);
  // Finish is not run here, so the test closes the database itself. Its file stays, as the listing
  // below shows.
  ASSERT_TRUE(tlodb->DB().Close());
  EXPECT_THAT(lines.Get(), ElementsAre(progressLine(0, false, 0, false)));
  EXPECT_THAT(entries(),
              ElementsAre("Film-m1", "Film-m1/a1.tmp", "Film-m1/a2.tmp", "trellink-L1.db"));
  // The temporary files have their full size before a byte is fetched, so a file's size says
  // nothing about its progress.
  EXPECT_EQ(std::filesystem::file_size(folder() + "/a1.tmp"), 600u * kKiB);
  EXPECT_EQ(std::filesystem::file_size(folder() + "/a2.tmp"), small_.size());
}

TEST_F(LinkOperatorTest, FinishPutsFilesInPlaceAndEndsWithTheCompletionEvent) {
  addDefaultPackage();
  // Each file request is held for 30ms while reports are due every 5ms, so reports overlap the
  // transfer.
  service_.SetDelay(30ms);
  Lines lines;
  auto tlodb = setup(lines, 5ms);
  ASSERT_TRUE(tlodb);
  ASSERT_TRUE(tlodb->Finish());
  const auto out = lines.Get();
  // The first report, the last report and the completion event make three; the check also keeps
  // the index size - 2 in range.
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.front(), progressLine(0, false, 0, false));
  EXPECT_EQ(out[out.size() - 2], progressLine(600 * kKiB, true, 18, true));
  EXPECT_EQ(out.back(), "{\"event\":\"trellink-completed\"}\n");
  // Neither the .tmp files nor trellink-L1.db remain after a successful Finish.
  EXPECT_THAT(entries(), ElementsAre("Film-m1", "Film-m1/ASSETMAP.xml", "Film-m1/reel",
                                     "Film-m1/reel/video.mxf"));
  EXPECT_TRUE(testkit::ReadFile(folder() + "/reel/video.mxf") == big_) << "content differs";
  EXPECT_EQ(testkit::ReadFile(folder() + "/ASSETMAP.xml"), small_);
}

// A report counts the bytes of a chunk as they arrive: it grows while the chunk is under way,
// never past the size, and never counts a recorded chunk twice.
TEST_F(LinkOperatorTest, ReportsCountTheBytesOfChunksUnderWay) {
  addDefaultPackage();
  service_.Fault = [&](const testkit::RecordedRequest& req) -> std::optional<testkit::Reply> {
    if (req.path != "/files/a1") return std::nullopt;
    testkit::Reply slow = testkit::Reply::Status(200, big_);
    slow.honourRange = true;
    // 600 KiB in pieces of 64 KiB makes ten, the last one short. At 40ms a piece and a report
    // every 20ms, several reports fall inside the one chunk.
    slow.pieceSize = 64 * kKiB;
    slow.pieceDelay = 40ms;
    return slow;
  };
  Lines lines;
  auto tlodb = setup(lines, 20ms);
  ASSERT_TRUE(tlodb);
  ASSERT_TRUE(tlodb->Finish());
  int64_t last = 0;
  int partial = 0;
  for (const std::string& line : lines.Get()) {
    const auto j = nlohmann::json::parse(line);
    // The completion event carries no progress list.
    if (!j.contains("progress")) continue;
    const int64_t bytes = j["progress"][0]["assetDetails"][0]["downloadedBytes"];
    // Equal counts are fine: two reports can fall between the same two pieces.
    EXPECT_GE(bytes, last) << line;
    EXPECT_LE(bytes, 600 * kKiB) << line;
    if (bytes > 0 && bytes < 600 * kKiB) partial++;
    last = bytes;
  }
  EXPECT_EQ(last, 600 * kKiB);
  EXPECT_GE(partial, 3) << "reports while the chunk arrived";
}

TEST_F(LinkOperatorTest, ResumedRunCountsRecordedChunksFirst) {
  addDefaultPackage();
  // Atomic because the server's request handler reads the flag while the test may change it.
  std::atomic<bool> broken = true;
  service_.Fault = [&](const testkit::RecordedRequest& req) -> std::optional<testkit::Reply> {
    // Only a1 is refused, so the chunk of a2 gets recorded although the run as a whole fails.
    if (broken && req.path == "/files/a1") return testkit::Reply::Status(403, "Access Denied");
    return std::nullopt;
  };
  {
    Lines lines;
    auto tlodb = setup(lines);
    ASSERT_TRUE(tlodb);
    auto st = tlodb->Finish();
    ASSERT_FALSE(st);
    EXPECT_EQ(classifyTrelLinkError(st.error()), "ACCESS_DENIED") << st.error().What();
  }
  broken = false;
  Lines lines;
  auto tlodb = setup(lines);
  ASSERT_TRUE(tlodb);
  // a2 counts its 18 recorded bytes before this run fetches anything; being recorded does not make
  // it verified.
  EXPECT_THAT(lines.Get(), ElementsAre(progressLine(0, false, 18, false)));
  ASSERT_TRUE(tlodb->Finish());
  EXPECT_EQ(service_.Count("/files/a2"), 1) << "the recorded chunk is not fetched again";
  EXPECT_TRUE(testkit::ReadFile(folder() + "/reel/video.mxf") == big_) << "content differs";
}

TEST_F(LinkOperatorTest, ChunkSizeChoosesThePool) {
  // Each asset is a single chunk, so twelve assets give twelve requests. At 100 KiB all twelve run
  // at once; at 600 KiB the peak is the width of the large pool.
  const struct {
    int64_t size;
    int wantInFlight;
  } cases[] = {{100 * kKiB, 12}, {600 * kKiB, ranger::kLargePoolWidth}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Each case needs its own service and directory: the peak count would carry over, and so would
    // the database of link L1.
    FakeLinkService service;
    auto& map = service.AddMap("m", "T");
    for (int i = 0; i < 12; ++i)
      service.AddAsset(map, fmt::format("a{}", i), fmt::format("f{}", i), PatternBytes(c.size, i));
    service.Publish();
    // Holding each request for 300ms lets the others start in the meantime; with instant replies
    // the peak could stay below the pool's width.
    service.SetDelay(300ms);
    testkit::TempDir dir;
    Lines lines;
    auto [tlodb, st] = TrelLinkOp{.DestinationDir = dir.Root(),
                                  .TrelLinkID = "L1",
                                  .UsageID = "u1",
                                  .Host = service.Host()}
                           .Setup(base::Context::Background(), lines.IO());
    ASSERT_TRUE(st);
    ASSERT_TRUE(tlodb->Download());
    EXPECT_EQ(service.MaxInFlight(), c.wantInFlight);
    ASSERT_TRUE(tlodb->DB().Close());
  }
}

TEST_F(LinkOperatorTest, MismatchRecordsNothing) {
  addDefaultPackage();
  service_.Fault = [&](const testkit::RecordedRequest& req) -> std::optional<testkit::Reply> {
    if (req.path != "/files/a2") return std::nullopt;
    testkit::Reply r;
    // The length is that of the real file, so Download succeeds and only the hash taken in Verify
    // can tell.
    r.body = std::string(small_.size(), '#');
    r.honourRange = true;
    return r;
  };
  Lines lines;
  auto tlodb = setup(lines);
  ASSERT_TRUE(tlodb);
  ASSERT_TRUE(tlodb->Download());
  auto st = tlodb->Verify();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), fmt::format("hash mismatch for asset a2: expected {}, got {}",
                                           testkit::Sha1Base64(small_),
                                           testkit::Sha1Base64(std::string(small_.size(), '#'))));
  EXPECT_EQ(classifyTrelLinkError(st.error()), "HASH_MISMATCH");
  auto progress = tlodb->CurrentProgress();
  ASSERT_TRUE(progress);
  // a1 was checked before a2 failed, and its result stays recorded.
  EXPECT_TRUE((*progress->Progress)[0].AssetDetails->at(0).IsVerified);
  EXPECT_FALSE((*progress->Progress)[0].AssetDetails->at(1).IsVerified);
  EXPECT_TRUE(std::filesystem::exists(folder() + "/a2.tmp")) << "the file is kept";
  ASSERT_TRUE(tlodb->DB().Close());
}

TEST_F(LinkOperatorTest, ChunkFetchedWrongOnceIsFetchedAgainByTheNextRun) {
  const int64_t size = kKiB * 16 * 1024 + 100 * kKiB;  // one large chunk, one small
  const std::string video = PatternBytes(static_cast<size_t>(size), 5);
  auto& map = service_.AddMap("m1-x", "Film");
  service_.AddAsset(map, "a1", "reel/video.mxf", video);
  service_.AddAsset(map, "a2", "ASSETMAP.xml", small_);
  service_.Publish();
  // The second chunk starts at 16 MiB = 16777216 and holds 102400 bytes, so its last byte is
  // 16777216 + 102400 - 1 = 16879615.
  const std::string tail = "bytes=16777216-16879615";
  std::atomic<int> corrupted = 0;
  service_.Fault = [&](const testkit::RecordedRequest& req) -> std::optional<testkit::Reply> {
    // The counter comes last in the condition, so it counts only requests for the tail of a1: the
    // first gets wrong bytes, later ones the real file.
    if (req.path != "/files/a1" || req.Header("Range") != tail || corrupted++ > 0)
      return std::nullopt;
    testkit::Reply wrong;
    // The body is the whole file, because the asked range is cut out of it; only the last 100 KiB
    // differ.
    wrong.body = video.substr(0, kKiB * 16 * 1024) + std::string(100 * kKiB, 'X');
    wrong.honourRange = true;
    return wrong;
  };
  {
    Lines lines;
    auto tlodb = setup(lines);
    ASSERT_TRUE(tlodb);
    auto st = tlodb->Finish();
    ASSERT_FALSE(st);
    EXPECT_EQ(classifyTrelLinkError(st.error()), "HASH_MISMATCH") << st.error().What();
    EXPECT_THAT(st.error().What(), HasSubstr("hash mismatch for asset a1: expected " +
                                             testkit::Sha1Base64(video) + ", got "));
  }
  Lines lines;
  auto tlodb = setup(lines);
  ASSERT_TRUE(tlodb);
  const std::string firstLine = lines.Get().at(0);
  EXPECT_THAT(
      firstLine,
      HasSubstr(R"({"assetId":"a1","downloadedBytes":0,"size":16879616,"isVerified":false})"))
      << "the chunks of the bad file are forgotten";
  EXPECT_THAT(firstLine,
              HasSubstr(R"({"assetId":"a2","downloadedBytes":18,"size":18,"isVerified":false})"))
      << "verification stopped at a1; a2 keeps its chunk";
  ASSERT_TRUE(tlodb->Finish());
  EXPECT_TRUE(testkit::ReadFile(folder() + "/reel/video.mxf") == video) << "content differs";
  // The hash covers the whole file and cannot tell which chunk was bad, so both are fetched again.
  // The order is left open because the chunks may be under way together.
  EXPECT_THAT(service_.Ranges("/files/a1"),
              ::testing::UnorderedElementsAre("bytes=0-16777215", tail, "bytes=0-16777215", tail));
  EXPECT_EQ(service_.Count("/files/a2"), 1) << "a sound asset is not fetched again";
}

TEST_F(LinkOperatorTest, RunStoppedBetweenRenamesKeepsTheVerifiedFile) {
  addDefaultPackage();
  {
    Lines lines;
    auto tlodb = setup(lines);
    ASSERT_TRUE(tlodb);
    ASSERT_TRUE(tlodb->Download());
    ASSERT_TRUE(tlodb->Verify());
    // Stops after verification, with both assets verified but still under their .tmp names.
    ASSERT_TRUE(tlodb->DB().Close());
  }
  // The first of the renames happened, then the process ended.
  std::filesystem::create_directories(folder() + "/reel");
  std::filesystem::rename(folder() + "/a1.tmp", folder() + "/reel/video.mxf");

  // Now a1 has its final name and a2 its temporary one. The new run must accept both states, and
  // the count of 1 at the end shows that a1 was fetched just once over both runs.
  Lines lines;
  auto tlodb = setup(lines, 5ms);
  ASSERT_TRUE(tlodb);
  ASSERT_TRUE(tlodb->Finish());
  EXPECT_TRUE(testkit::ReadFile(folder() + "/reel/video.mxf") == big_) << "content differs";
  EXPECT_EQ(testkit::ReadFile(folder() + "/ASSETMAP.xml"), small_);
  EXPECT_EQ(service_.Count("/files/a1"), 1);
}

TEST_F(LinkOperatorTest, SetupRefusesNamesLeadingOut) {
  auto& map = service_.AddMap("m1", "T");
  service_.AddAsset(map, "ok", "fine", "x");
  // From the map's folder the first ".." leads to the destination directory and the second one out
  // of it.
  service_.AddAsset(map, "bad", "../../out", "y");
  service_.Publish();
  Lines lines;
  auto [tlodb, st] = op().Setup(base::Context::Background(), lines.IO());
  ASSERT_FALSE(st);
  EXPECT_FALSE(tlodb);
  EXPECT_THAT(st.error().What(), HasSubstr("refusing asset bad"));
  // The acceptable asset comes first in the list, yet neither a folder nor a database is left on
  // disk.
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(lines.Get().empty());
}

TEST(TrelLinkErrorTest, Classification) {
  // Carries both the 400-series error and the text; the cases below show that either one alone
  // gives UNKNOWN_ERROR.
  const base::Error expired = base::Errorf("{}: Link Expired", helpers::Err400Series);
  const struct {
    const char* why;
    base::Error err;
    const char* code;
    const char* message;
  } cases[] = {
      {"permission", base::Errorf("failed: {}", base::SysError("open", "/x", EACCES)),
       "FILE_PERMISSION", "File Permission Error"},
      {"hash", base::Error::New("hash mismatch for asset a: expected x, got y"), "HASH_MISMATCH",
       "Hash Mismatch Error"},
      {"expired", expired, "LINK_EXPIRED", "Link Expired Error"},
      {"expired among joined",
       base::Join({base::Error::New("chunk download expected 1 bytes, got 0"), expired}),
       "LINK_EXPIRED", "Link Expired Error"},
      {"text without the 400-series error", base::Error::New("Link Expired"), "UNKNOWN_ERROR",
       "An error occurred"},
      {"400-series of another kind", base::Errorf("{}: Not Found", helpers::Err400Series),
       "UNKNOWN_ERROR", "An error occurred"},
      {"access", base::Error::New("x: Access Denied"), "ACCESS_DENIED", "Access Denied Error"},
      {"permission before hash",
       base::Join({base::Error::New("hash mismatch"), base::SysError("mkdir", "/d", EPERM)}),
       "FILE_PERMISSION", "File Permission Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(classifyTrelLinkError(c.err), c.code);
    log::MemorySink sink;
    // One error gives one line. The message contains blanks, so the logger puts it in quotes; the
    // code has none and stays bare.
    ErrorLogger(log::Logger(sink.sink()), c.err);
    ASSERT_EQ(sink.Lines().size(), 1u);
    EXPECT_THAT(sink.Lines()[0],
                HasSubstr(fmt::format("level=ERROR msg=\"{}\" error_code={}", c.message, c.code)));
  }
}

TEST(TrelLinkProgressTest, NullListsAndEscapes) {
  EXPECT_EQ(EncodeProgressLine({.TrellinkId = "<L&>", .UsageId = "u"}),
            "{\"trellinkId\":\"\\u003cL\\u0026\\u003e\",\"usageId\":\"u\",\"progress\":null}\n");
  EXPECT_EQ(
      EncodeProgressLine({.TrellinkId = "L", .UsageId = "u", .Progress = {{{.AssetMapId = "m"}}}}),
      "{\"trellinkId\":\"L\",\"usageId\":\"u\",\"progress\":[{\"assetMapId\":\"m\","
      "\"assetDetails\":null}]}\n");
  EXPECT_EQ(EncodeProgressLine(
                {.TrellinkId = "L", .UsageId = "u", .Progress = std::vector<AssetMapProgress>{}}),
            "{\"trellinkId\":\"L\",\"usageId\":\"u\",\"progress\":[]}\n");
}

}  // namespace
}  // namespace trel::link

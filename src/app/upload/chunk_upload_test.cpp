// The chunk transfer against a scripted store: pages, worker limits, attempts and waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/upload/upload_test_support.hpp"
#include "app/upload/uploader.hpp"
#include "testkit/fake_http_server.hpp"

namespace trel::app::upload {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::anyLine;
using testsupport::countOf;

constexpr int64_t kSize = 1000;  // every chunk of these tests
constexpr const char* kPages = "/api/v1/uploads/U/assets/A/chunks";
constexpr const char* kSignature = "sig=s3cr3t-signature";

class ChunkTest : public ::testing::Test {
 protected:
  ChunkTest() {
    content_ = std::string(8 * kSize, '\0');
    // The letters repeat every 26 bytes and 1000 is not a multiple of 26, so the eight chunks
    // start at different letters (offset 1000 at 'm', 2000 at 'y'). A body read at another chunk's
    // offset therefore cannot match.
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
    dir_.WriteFile("pkg/reel.mxf", content_);
    for (int64_t offset = 0; offset < static_cast<int64_t>(content_.size()); offset += kSize) {
      store_.Handle("PUT", "/put/" + std::to_string(offset),
                    [this](const testkit::RecordedRequest& req) { return put(req); });
    }
  }

  Uploader uploader(int workers) {
    return Uploader({.Package = dir_.Path("pkg"),
                     .Token = "tok-chunks",
                     .Workers = workers,
                     .StoreHost = store_.URL(),
                     .Logger = log::Logger(logs_.sink())});
  }
  // A page of chunks at `offsets`, whose URLs lead to this store.
  std::string page(const std::vector<int64_t>& offsets, const std::string& base = "") const {
    std::vector<std::pair<int64_t, int64_t>> chunks;
    for (int64_t o : offsets) chunks.emplace_back(o, kSize);
    return chunkPage(chunks, base);
  }
  // A page of chunks of any offset and size.
  std::string chunkPage(const std::vector<std::pair<int64_t, int64_t>>& chunks,
                        const std::string& base = "") const {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& [o, size] : chunks) {
      out.push_back(models::ChunkUrl{.UploadUrl = (base.empty() ? store_.URL() : base) + "/put/" +
                                                  std::to_string(o) + "?" + kSignature,
                                     .Offset = o,
                                     .Size = size});
    }
    return out.dump();
  }
  void pages(const std::vector<std::string>& bodies) {
    std::vector<testkit::Reply> replies;
    for (const auto& b : bodies) replies.push_back(testkit::Reply::JSON(b));
    store_.Script("GET", kPages, replies);
  }
  base::Status run(int workers = 10) {
    Uploader u = uploader(workers);
    auto file = u.openAsset({.ID = "A", .Path = "reel.mxf"},
                            {{"reel.mxf", {.path = dir_.Path("pkg/reel.mxf")}}});
    if (!file) return base::Fail(file.error());
    return u.uploadChunks(base::Context::Background(), "U", "A", *file, {});
  }

  testkit::Reply put(const testkit::RecordedRequest& req) {
    const int now = ++inFlight_;
    // Raises the recorded maximum without a lock. A failed exchange reloads `seen`, and the loop
    // ends once another thread has stored a value at least as high.
    for (int seen = maxInFlight_.load();
         now > seen && !maxInFlight_.compare_exchange_weak(seen, now);) {
    }
    // The delay lies between the two counter changes, so PUTs that overlap are counted together.
    // mu_ is taken only afterwards: held during the sleep, it would let the PUTs through one by
    // one.
    std::this_thread::sleep_for(putDelay_);
    // Lowered before the answer goes out, so the PUT a worker sends next is never counted together
    // with the one it has just finished.
    --inFlight_;
    std::lock_guard lock(mu_);
    puts_.push_back(req);
    if (!answers_.empty()) {
      testkit::Reply r = answers_.front();
      answers_.erase(answers_.begin());
      return r;
    }
    return testkit::Reply::Status(200);
  }
  // Sorted, because parallel PUTs arrive in no fixed order.
  std::vector<std::string> putPaths() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : puts_) out.push_back(r.path);
    std::sort(out.begin(), out.end());
    return out;
  }

  testkit::TempDir dir_;
  testkit::FakeHttpServer store_;
  log::MemorySink logs_;
  std::string content_;
  std::mutex mu_;
  std::vector<testkit::RecordedRequest> puts_;
  std::vector<testkit::Reply> answers_;  // the next PUT answers, then 200s
  std::chrono::milliseconds putDelay_{0};
  std::atomic<int> inFlight_ = 0;
  std::atomic<int> maxInFlight_ = 0;
};

// uploadChunks keeps its limit across pages and only lowers it: min(10, 3) gives 3 for the first
// page, and min(3, 5) leaves 3 for the second.
TEST_F(ChunkTest, APageOfThreeLowersTenWorkersToThreeForTheRestOfTheAsset) {
  // Long enough for the PUTs of a page to overlap, so that the maximum can reach the limit.
  putDelay_ = std::chrono::milliseconds(150);
  pages({page({0, 1000, 2000}), page({3000, 4000, 5000, 6000, 7000}), "[]"});
  ASSERT_TRUE(run(10)) << logs_.Text();
  EXPECT_EQ(maxInFlight_, 3) << "the second page of five ran wider than the first page";
  EXPECT_EQ(puts_.size(), 8u);
  for (const auto& req : puts_) {
    // Drops the five characters of "/put/", so "/put/3000" gives 3000.
    const int64_t offset = std::stoll(req.path.substr(5));
    EXPECT_TRUE(req.body == content_.substr(static_cast<size_t>(offset), kSize)) << req.path;
    EXPECT_EQ(req.Header("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(req.HasHeader("Authorization")) << "pre-signed URLs get no token";
    EXPECT_EQ(req.query, kSignature);
  }
  // The token belongs to the service that lists the chunks, so the page requests must carry it
  // although the PUTs must not.
  for (const auto& req : store_.Requests()) {
    if (req.method != "GET") continue;
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok-chunks");
  }
  EXPECT_THAT(logs_.Text(), HasSubstr("msg=upload.success"));
}

TEST_F(ChunkTest, AChunkHasFourAttemptsWithAWaitAfterEachRefusal) {
  struct Case {
    const char* name;
    int refusals;
    bool succeeds;
  };
  for (const Case& c :
       {Case{"three refusals, then accepted", 3, true}, Case{"four refusals", 4, false}}) {
    SCOPED_TRACE(c.name);
    // Both cases share one fixture, so the PUTs of the first must not count in the second.
    puts_.clear();
    // With three refusals queued the fourth PUT finds the queue empty and gets a 200; with four,
    // the last attempt is refused as well. Either way the store sees four PUTs.
    answers_.assign(static_cast<size_t>(c.refusals), testkit::Reply::Status(500, "try later"));
    pages({page({0}), "[]"});
    // The log sink keeps the lines of the earlier case; the mark cuts them off.
    const size_t mark = logs_.Text().size();
    const auto start = std::chrono::steady_clock::now();
    auto st = run();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string logs = logs_.Text().substr(mark);
    EXPECT_EQ(puts_.size(), 4u);
    EXPECT_EQ(countOf(logs, "msg=upload.chunk.error"), c.refusals);
    // Attempts are numbered from 0, so the last refusal is attempt=2 in the first case and
    // attempt=3 in the second.
    EXPECT_TRUE(
        anyLine(logs, {"msg=upload.chunk.error",
                       " attempt=" + std::to_string(c.refusals - 1) + " response=\"try later\""}));
    // Waits of 2 s at the tests' time scale of 0.01: one after every refusal but a last one.
    EXPECT_GE(took, std::chrono::milliseconds(20) * 3);
    if (c.succeeds) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().What(), HasSubstr("was not accepted: 500 Internal Server Error"));
      EXPECT_THAT(logs, HasSubstr("msg=upload.failed"));
    }
  }
}

// The second page lists offset 1000 again. It is already among the completed offsets, so only 2000
// is submitted, and three PUTs cover the two pages of two.
TEST_F(ChunkTest, AChunkStillListedAfterItWasSentIsSkipped) {
  pages({page({0, 1000}), page({1000, 2000}), "[]"});
  ASSERT_TRUE(run()) << logs_.Text();
  EXPECT_THAT(putPaths(), ElementsAre("/put/0", "/put/1000", "/put/2000"));
  EXPECT_TRUE(anyLine(logs_.Text(), {"msg=upload.chunk.skip", " offset=1000"})) << logs_.Text();
}

TEST_F(ChunkTest, AStoreThatKeepsListingSentChunksIsGivenUp) {
  pages({page({0})});  // every page, for ever
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("still lists 1 chunks of asset A"));
  EXPECT_EQ(puts_.size(), 1u);
  // The first page sends the chunk. The next three list nothing new and raise the stale count to
  // 1, 2 and 3; the first two are followed by a wait, the third ends the upload.
  EXPECT_EQ(store_.Count(kPages), 4);
}

// An empty page is how the store says that nothing is lacking, so it counts as success even when
// no chunk was sent.
TEST_F(ChunkTest, AnEmptyPageAtOnceSendsNothing) {
  pages({"[]"});
  ASSERT_TRUE(run()) << logs_.Text();
  EXPECT_TRUE(puts_.empty());
  EXPECT_TRUE(anyLine(logs_.Text(), {"msg=upload.success", " asset=A"})) << logs_.Text();
}

TEST_F(ChunkTest, AnAnswerPastSixtyFourMebibytesIsRefused) {
  // Brackets around 65 MiB of spaces are valid JSON for an empty page. Without the size limit this
  // upload would succeed, so the failure can come only from the limit.
  pages({"[" + std::string(65 << 20, ' ') + "]"});
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("response body too large (more than 67108864 bytes)"));
  EXPECT_THAT(logs_.Text(), HasSubstr("msg=chunk.url.error"));
}

TEST_F(ChunkTest, TransportFailuresAreTriedAgainAtOnceAndKeepTheSignatureOut) {
  // The URL points at a loopback port where no listener is expected, so each attempt fails before
  // there is any HTTP status.
  pages({page({0}, "http://127.0.0.1:1"), "[]"});
  const auto start = std::chrono::steady_clock::now();
  auto st = run();
  ASSERT_FALSE(st);
  // 60 ms is what three scaled waits of 20 ms would take. sendChunk skips the wait when the
  // transfer itself fails, so four attempts must stay below it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60))
      << "no wait after a transport failure";
  EXPECT_EQ(countOf(logs_.Text(), "msg=upload.chunk.error"), 4);
  EXPECT_TRUE(anyLine(logs_.Text(), {"msg=upload.chunk.error", " attempt=3 err="}));
  EXPECT_THAT(logs_.Text(), HasSubstr("connect: connection refused"));
  EXPECT_THAT(st.error().What(), HasSubstr("REDACTED"));
  // The error and the log are searched together, since sendChunk masks the query of the URL before
  // it uses the message in either.
  EXPECT_THAT(st.error().What() + logs_.Text(), Not(HasSubstr("s3cr3t")));
}

TEST_F(ChunkTest, ChunksOutsideTheAssetFailItBeforeAnythingIsSent) {
  using Chunks = std::vector<std::pair<int64_t, int64_t>>;
  std::vector<std::string> creeping;  // a new offset on every page, more than the asset holds
  for (int64_t o = 0; o < 8 * kSize; o += kSize) creeping.push_back(page({o}));
  creeping.push_back(chunkPage(Chunks{{500, kSize}}));
  struct Case {
    const char* name;
    std::vector<std::string> pages;
    const char* error;
    size_t puts;
  };
  const Case cases[] = {
      {"negative offset",
       {chunkPage(Chunks{{-1000, kSize}})},
       "offset -1000 of 1000 bytes starts before"},
      {"negative size", {chunkPage(Chunks{{0, -1}})}, "offset 0 of -1 bytes holds no bytes"},
      {"empty chunk", {chunkPage(Chunks{{0, 0}})}, "offset 0 of 0 bytes holds no bytes"},
      {"end past the asset", {chunkPage(Chunks{{7000, 1001}})}, "ends past the asset's 8000 bytes"},
      {"start at the end", {chunkPage(Chunks{{8000, 1}})}, "ends past the asset's 8000 bytes"},
      {"a size that overflows",
       {chunkPage(Chunks{{1000, INT64_MAX}})},
       "ends past the asset's 8000 bytes"},
      {"a good chunk beside a bad one",
       {chunkPage(Chunks{{0, kSize}, {1000, -1}})},
       "holds no bytes"},
      {"new offsets page after page", creeping, "the store asks for more than its 8000 bytes", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    puts_.clear();
    pages(c.pages);
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr("asset A: "));
    EXPECT_THAT(st.error().What(), HasSubstr(c.error));
    EXPECT_EQ(puts_.size(), c.puts);
  }
}

TEST_F(ChunkTest, OnlyFilesOfThePackageAreReadAndNoLinkLeadsOut) {
  dir_.WriteFile("secret.txt", std::string(kSize, 's'));
  // A directory name holding ".tar" above the package does not make its files tar streams.
  dir_.WriteFile("backup.tarballs/pkg/reel.mxf", content_.substr(0, kSize));
  const std::string pkg = dir_.Path("backup.tarballs/pkg");
  for (const char* link : {"link.mxf", "listed.mxf"})
    ASSERT_EQ(::symlink(dir_.Path("secret.txt").c_str(), (pkg + "/" + link).c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Path("").c_str(), (pkg + "/up").c_str()), 0);
  // What the asset map lists: the reel, a link out, and a file through a folder that is a link.
  const PackageFiles files = {{"reel.mxf", {.path = pkg + "/reel.mxf"}},
                              {"listed.mxf", {.path = pkg + "/listed.mxf"}},
                              {"up/secret.txt", {.path = pkg + "/up/secret.txt"}}};
  Uploader u({.Package = pkg,
              .Workers = 2,
              .StoreHost = store_.URL(),
              .Logger = log::Logger(logs_.sink())});
  struct Case {
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {"../secret.txt", "refusing asset S: its path \"../secret.txt\" is no file of the package"},
      {"link.mxf", "refusing asset S: its path \"link.mxf\" is no file of the package"},
      {"listed.mxf", "it is a symbolic link in"},
      {"up/secret.txt", "its folder really lies outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<models::AssetsList> assets = {
        {.UploadID = "U", .ID = "S", .Size = kSize, .Path = c.path, .Status = "uploading"}};
    auto st = u.initiateUploads(base::Context::Background(), assets, files, {});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr(c.error));
    EXPECT_TRUE(anyLine(logs_.Text(), {"msg=upload.error", " asset=S"}));
  }
  EXPECT_EQ(store_.Count(kPages), 0) << "no chunk was asked for";
  EXPECT_TRUE(puts_.empty());
  pages({page({0}), "[]"});
  std::vector<models::AssetsList> reel = {
      {.UploadID = "U", .ID = "A", .Size = kSize, .Path = "./reel.mxf", .Status = "uploading"}};
  ASSERT_TRUE(u.initiateUploads(base::Context::Background(), reel, files, {})) << logs_.Text();
  ASSERT_EQ(puts_.size(), 1u);
  EXPECT_TRUE(puts_[0].body == content_.substr(0, kSize));
}

}  // namespace
}  // namespace trel::app::upload

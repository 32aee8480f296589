/*
 * Runs Fix() against a fake HTTP server that plays both the asset library and the host of the
 * download link, and tests the building of the library URL separately. In the fixture, serve()
 * registers the two handlers, options() points Fix() at the server and at a file in a temporary
 * folder, and the tests then compare the file's bytes, the recorded requests and the log records.
 * Requests and log lines pile up for the whole life of a fixture, so a test that calls Fix() in a
 * loop has to count totals or differences.
 */
#include "verify/fixer.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/path.hpp"
#include "helpers/hash.hpp"
#include "helpers/json_request.hpp"
#include "helpers/xattr.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::verify {
namespace {

using testkit::FakeHttpServer;
using testkit::RecordedRequest;
using testkit::Reply;
using testkit::TempDir;

constexpr char kAssetID[] = "2b9e1a4c-58f0-4d1e-9c57-0c1f4a1b7e3d";
constexpr char kToken[] = "s3cr3t-token-for-the-library";

// A linear congruential generator, so the same size and seed give the same bytes again. The byte
// is taken from bit 16 upwards because the lowest bits of such a generator repeat after a few
// steps. A chunk written at the wrong offset would therefore show up in a comparison.
std::string pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i++) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<char>(seed >> 16);
  }
  return out;
}

// The stream is a temporary that closes at the end of the statement, so the bytes are out of its
// buffer before the function returns.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

// An asset library on a fake server: the download-url record for kAssetID pointing at /blob on the
// same server, which serves `content` with ranges while counting the requests in flight.
class FixerTest : public ::testing::Test {
 protected:
  void serve(std::string content, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    // The handlers run after serve() has returned, so the content is kept in the fixture and
    // reached through `this`.
    content_ = std::move(content);
    server.Handle("GET", downloadURLPath(), [this](const RecordedRequest&) {
      return Reply::JSON(nlohmann::json{
          {"id", kAssetID},
          {"hash", testkit::Sha1Base64(content_)},
          {"size", content_.size()},
          {"downloadLink", server.URL("/blob")},
          {"unknownMember",
           true}}.dump());
    });
    server.Handle("GET", "/blob", [this, delay](const RecordedRequest&) {
      // Records the highest number of requests seen at once. A failed exchange reloads `seen`, so
      // the loop ends when this thread has stored its count or another has stored one at least as
      // high: with now = 3 and a maximum raised to 4 meanwhile, nothing is written.
      const int now = ++inFlight_;
      int seen = maxInFlight_.load();
      while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(delay);
      // Counted down before the reply is returned: a client that starts its next chunk on
      // receiving this one can't be counted twice, which would push the maximum above the real
      // parallelism.
      --inFlight_;
      Reply r = Reply::Status(206, content_);
      // The reply carries the whole content; this flag has the server answer with the requested
      // range of it.
      r.honourRange = true;
      return r;
    });
  }

  static std::string downloadURLPath() {
    return std::string("/asset/") + kAssetID + "/download-url";
  }

  // Copies `file` at the time of the call, so a test that changes `file` must do so first.
  // ChunkSize and Parallelism stay 0 and select the defaults; without ExpectedSize and
  // ExpectedHash the library's size is taken as it comes and the result is not hashed.
  FixOptions options() {
    return {.AssetID = kAssetID,
            .Path = file,
            .Host = server.URL(),
            .Token = kToken,
            .Logger = log::Logger(logs.sink()),
            .Retry = {.minWait = std::chrono::milliseconds(1)}};
  }

  // The message must be followed by a blank or the end of the line, so that "fix.success" does not
  // also match a longer message that begins with it.
  static bool isRecord(const std::string& line, const std::string& msg) {
    return line.find(" msg=" + msg + " ") != std::string::npos || line.ends_with(" msg=" + msg);
  }
  int count(const std::string& msg) const {
    auto lines = logs.Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return isRecord(l, msg); }));
  }

  // The first line logged with message `msg`, or "".
  std::string line(const std::string& msg) const {
    for (const std::string& l : logs.Lines()) {
      if (isRecord(l, msg)) return l;
    }
    return "";
  }

  // Sorted because parallel chunks arrive in no fixed order. The order is that of text, not of
  // numbers, and a repeated try of a chunk appears again.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : server.Requests()) {
      if (r.path == "/blob") out.push_back(r.Header("Range"));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void expectTokenNeverLogged() const {
    EXPECT_EQ(logs.Text().find(kToken), std::string::npos) << logs.Text();
  }

  // Must stay ahead of `file`, whose initializer calls it.
  TempDir tmp;
  std::string file = tmp.Path("pkg/picture.mxf");
  FakeHttpServer server;
  log::MemorySink logs;
  std::string content_;
  // Atomic because the handlers for parallel chunks run at the same time.
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
};

TEST_F(FixerTest, RewritesFortyMiBInThreeRangesAndCutsTheFileToTheLibrarySize) {
  // 40 MiB is 41943040 bytes: two full chunks of 16 MiB and a last one of 8 MiB, which ends at
  // byte 41943039.
  const std::string good = pattern(40 << 20, 3);
  serve(good, std::chrono::milliseconds(50));
  std::string bad = good + pattern(1000, 9);  // longer than it should be
  bad[17 << 20] ^= 0x55;                      // and a changed byte in the second chunk
  tmp.WriteFile("pkg/picture.mxf", bad);
  // Caches the hash of the good content on the damaged file, the case in which a cache left in
  // place would hide the damage.
  ASSERT_TRUE(testkit::CacheHash(file, testkit::Sha1Base64(good)));

  auto st = Fix(base::Context::Background(), options());
  ASSERT_TRUE(st) << st.error().What();

  struct stat sb {};
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, 41943040);
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 40 MiB.
  EXPECT_TRUE(testkit::ReadFile(file) == good);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-16777215", "bytes=16777216-33554431",
                                                "bytes=33554432-41943039"}));
  EXPECT_LE(maxInFlight_.load(), 8);
  // The 50 ms that each chunk takes on the server make parallel requests overlap; fetched one by
  // one, the maximum would stay at 1.
  EXPECT_GE(maxInFlight_.load(), 2) << "chunks were fetched one after another";
  EXPECT_FALSE(helpers::GetXattr(file, std::string(helpers::kHashAttr)))
      << "cache attribute left in place";
  EXPECT_FALSE(helpers::GetXattr(file, std::string(helpers::kHashStampAttr)));

  const auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().path, downloadURLPath());
  EXPECT_EQ(requests.front().Header("Authorization"), std::string("Bearer ") + kToken);
  // The token is meant for the library alone; the link may lead to another host, so chunk requests
  // must go out without it.
  for (const RecordedRequest& r : requests) {
    if (r.path == "/blob") {
      EXPECT_FALSE(r.HasHeader("Authorization")) << "token sent to the download link";
    }
  }
  EXPECT_EQ(count("fix.asset"), 1);
  EXPECT_EQ(count("fix.hash.cache.cleared"), 1);
  EXPECT_EQ(count("fix.fetch.success"), 1);
  EXPECT_EQ(count("fix.chunk.download.success"), 3);
  EXPECT_EQ(count("fix.success"), 1);
  EXPECT_NE(logs.Text().find("range=\"bytes=33554432-41943039\""), std::string::npos);
  EXPECT_NE(logs.Text().find("chunkSize=16777216"), std::string::npos);
  expectTokenNeverLogged();
}

TEST_F(FixerTest, RunsAtMostTheParallelismOfChunksAtOnce) {
  const std::string good = pattern(size_t{24} * 1024, 5);
  serve(good, std::chrono::milliseconds(20));
  struct Case {
    int parallelism;
    int bound;
  };
  // The number of chunk requests made by earlier rounds. 24 KiB in chunks of 1024 bytes makes 24
  // per round, so the second round sees 48 in all and subtracts 24.
  size_t requests = 0;
  for (const Case c : {Case{3, 3}, Case{0, kFixParallelism}}) {
    SCOPED_TRACE(c.parallelism);
    maxInFlight_ = 0;
    // Starts from an empty file, so chunks are written beyond its current end in whatever order
    // they arrive.
    tmp.WriteFile("pkg/picture.mxf", "");
    FixOptions opts = options();
    opts.ChunkSize = 1024;
    opts.Parallelism = c.parallelism;

    ASSERT_TRUE(Fix(base::Context::Background(), opts));
    EXPECT_EQ(ranges().size() - requests, 24u);
    requests = ranges().size();
    EXPECT_LE(maxInFlight_.load(), c.bound);
    // The halves are whole numbers: a bound of 3 asks for at least 2 requests at once, a bound of
    // 8 for at least 5.
    EXPECT_GT(maxInFlight_.load(), c.bound / 2) << "chunks were not fetched in parallel";
    EXPECT_TRUE(testkit::ReadFile(file) == good);
  }
}

TEST_F(FixerTest, LibraryRefusalFailsWithTheFourHundredErrorAfterTheCacheWasCleared) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    server.Script("GET", downloadURLPath(), {Reply::Status(status, "token rejected")});
    tmp.WriteFile("pkg/picture.mxf", "old bytes");
    // Set again in each round, since the round before has removed it.
    ASSERT_TRUE(helpers::SetXattr(file, std::string(helpers::kHashAttr), "cached"));

    auto st = Fix(base::Context::Background(), options());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(),
              "could not fetch asset library data, error: received a 400-series error from the "
              "server: token rejected");
    EXPECT_TRUE(base::Is(st.error(), helpers::Err400Series));
    // The cache goes before the library is asked, so it is gone even though the repair failed,
    // while the file's bytes are untouched.
    EXPECT_FALSE(helpers::GetXattr(file, std::string(helpers::kHashAttr)));
    EXPECT_EQ(testkit::ReadFile(file), "old bytes");
  }
  // One for each of the two statuses, as the log is shared by both rounds.
  EXPECT_EQ(count("fix.fetch.error"), 2);
  EXPECT_TRUE(ranges().empty());
  expectTokenNeverLogged();
}

// A negative listed size describes no file: no download could make the asset right.
TEST_F(FixerTest, ANegativeListedSizeIsNeverRepaired) {
  serve("x");
  tmp.WriteFile("pkg/picture.mxf", "old bytes");
  FixOptions opts = options();
  opts.ExpectedSize = -9;
  auto st = Fix(base::Context::Background(), opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "could not repair asset " + opts.AssetID +
                                   ", error: the packing list gives it a negative size (-9 bytes)");
  // The library was ready to answer, so the empty list shows that the refusal comes before the
  // first request.
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(testkit::ReadFile(file), "old bytes");
  EXPECT_EQ(count("fix.refused"), 1);
}

TEST_F(FixerTest, UnparsableHostFailsWithoutARequest) {
  serve("x");
  FixOptions opts = options();
  // "%zz" is not a percent sign with two hex digits, so the URL fails to parse although the server
  // behind it is running.
  opts.Host = server.URL("/api/%zz");

  auto st = Fix(base::Context::Background(), opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "could not make the asset library URL, error: parse \"" + opts.Host +
                                   "\": invalid URL escape \"%zz\"");
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(count("fix.url.error"), 1);
}

TEST_F(FixerTest, EveryFailedChunkIsCollectedAfterAllChunksEnded) {
  const std::string good = pattern(4096, 11);
  serve(good);
  // Takes the place of the handler set by serve(). The 4096 bytes make four chunks, of which the
  // second and the fourth are refused.
  server.Handle("GET", "/blob", [&](const RecordedRequest& req) {
    const std::string range = req.Header("Range");
    if (range == "bytes=1024-2047" || range == "bytes=3072-4095")
      return Reply::Status(403, "AccessDenied");
    Reply r = Reply::Status(206, good);
    r.honourRange = true;
    return r;
  });
  // Longer than the library's 4096 bytes, so a cut made in spite of the failures would show in the
  // size.
  const std::string old(5000, 'o');
  tmp.WriteFile("pkg/picture.mxf", old);
  FixOptions opts = options();
  opts.ChunkSize = 1024;

  auto st = Fix(base::Context::Background(), opts);
  ASSERT_FALSE(st);
  const std::string text = st.error().What();
  EXPECT_NE(
      text.find(
          "could not download chunk bytes=1024-2047, error: received a 400-series error from the "
          "server: AccessDenied"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("could not download chunk bytes=3072-4095, error: "), std::string::npos)
      << text;
  // Two causes are joined by a single line break.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one cause per line";
  EXPECT_EQ(count("fix.chunk.download.failed"), 2);
  EXPECT_EQ(count("fix.chunk.download.success"), 2);
  EXPECT_EQ(count("fix.success"), 0);
  const std::string now = testkit::ReadFile(file);
  EXPECT_EQ(now.size(), old.size()) << "cut although chunks failed";
  // Only the first and third chunks are compared, because the bytes of a failed chunk are
  // undefined.
  EXPECT_TRUE(now.substr(0, 1024) == good.substr(0, 1024));
  EXPECT_TRUE(now.substr(2048, 1024) == good.substr(2048, 1024));
}

TEST_F(FixerTest, RetriesAChunkAndCreatesAMissingFileWithItsFolders) {
  const std::string good = pattern(3000, 13);
  serve(good);
  Reply ranged = Reply::Status(206, good);
  ranged.honourRange = true;
  // The scripted replies are used up in order before the handler: the first try gets the 503, the
  // second the bytes. The content is smaller than a default chunk, so both tries ask for the same
  // range, 0-2999.
  server.Script("GET", "/blob", {Reply::Status(503), ranged});
  file = tmp.Path("new/deeper/sound.mxf");

  auto st = Fix(base::Context::Background(), options());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_TRUE(testkit::ReadFile(file) == good);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-2999", "bytes=0-2999"}));
  EXPECT_EQ(count("fix.hash.cache.clear.failed"), 0) << "a missing file has no cache to clear";
  EXPECT_EQ(count("fix.hash.cache.cleared"), 1);
}

// ramfs keeps no user attributes: removing the cache attribute fails there like on any file
// system without extended attributes.
class NoXattrMount {
 public:
  explicit NoXattrMount(std::string dir) : dir_(std::move(dir)) {
    ::mkdir(dir_.c_str(), 0755);
    // Mounting needs privileges that a test run often lacks. errno is read straight after the
    // call, before anything else can change it.
    mounted_ = ::mount("none", dir_.c_str(), "ramfs", 0, nullptr) == 0;
    error_ = mounted_ ? 0 : errno;
  }
  ~NoXattrMount() {
    // A lazy unmount detaches the folder even while something still holds it open. The object
    // lives in the test body, so this happens before the fixture's temporary folder is destroyed.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST_F(FixerTest, FileSystemWithoutAttributesWarnsAndRepairs) {
  NoXattrMount mount(tmp.Path("ramfs"));
  if (!mount.mounted())
    GTEST_SKIP() << "cannot mount a ramfs here: " << std::strerror(mount.error());
  const std::string good = pattern(5000, 17);
  serve(good);
  file = tmp.Path("ramfs/picture.mxf");
  writeFile(file, pattern(6000, 1));
  // Makes sure of the premise: if the attribute could be set here, removing it would succeed and
  // no warning would be due.
  ASSERT_FALSE(helpers::SetXattr(file, std::string(helpers::kHashAttr), "x"))
      << "ramfs took a user attribute";

  auto st = Fix(base::Context::Background(), options());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_TRUE(testkit::ReadFile(file) == good);
  EXPECT_EQ(count("fix.hash.cache.clear.failed"), 1);
  const std::string warn = line("fix.hash.cache.clear.failed");
  EXPECT_NE(warn.find(" level=WARN "), std::string::npos) << warn;
  EXPECT_NE(warn.find(" error=\"removexattr " + file + ": operation not supported\""),
            std::string::npos)
      << warn;
  EXPECT_EQ(count("fix.success"), 1);
}

TEST(AssetLibraryURL, JoinsAfterTheHostPathAndKeepsTheIdOneSegment) {
  struct Case {
    std::string host, id, want;
  };
  // The id's "/", "?" and "#" are escaped so that they can't start a new segment, query or
  // fragment, and ".." so that it isn't taken as a step up to the parent folder. A query of the
  // host moves behind the added path, and a bad escape in it is let through unchanged.
  const std::vector<Case> cases = {
      {"https://lib.example/api/", "abc", "https://lib.example/api/asset/abc/download-url"},
      {"https://lib.example", "a/b?c#d", "https://lib.example/asset/a%2Fb%3Fc%23d/download-url"},
      {"https://lib.example/v1", "..", "https://lib.example/v1/asset/%2E%2E/download-url"},
      {"https://lib.example/x?sig=%zz", "abc",
       "https://lib.example/x/asset/abc/download-url?sig=%zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.id);
    auto url = detail::AssetLibraryURL(c.host, c.id);
    ASSERT_TRUE(url) << url.error().What();
    EXPECT_EQ(*url, c.want);
  }
  // Bad escapes in the path do fail: one with letters that are not hex, one with a single digit
  // and one with none.
  for (const char* bad :
       {"https://lib.example/%zz", "https://lib.example/%4", "https://lib.example/a%"}) {
    SCOPED_TRACE(bad);
    auto url = detail::AssetLibraryURL(bad, "abc");
    ASSERT_FALSE(url);
    EXPECT_NE(url.error().What().find("invalid URL escape"), std::string::npos)
        << url.error().What();
  }
}

}  // namespace
}  // namespace trel::verify

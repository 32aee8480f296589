/*
 * Runs chunk downloads against a scripted HTTP server and checks both the error text and the bytes
 * left on disk. Where a file is filled with 'z' beforehand, a write outside the range, or a range
 * left alone, can be seen afterwards. The retry tests script two replies for one path, a broken
 * one and then a good one, and replace the wait between tries with a hook that returns at once.
 */
#include "helpers/chunk_download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/sha1.hpp"
#include "helpers/hash.hpp"
#include "helpers/http/retry.hpp"
#include "helpers/json_request.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::helpers {
namespace {

using testkit::FakeHttpServer;
using testkit::Reply;

using namespace std::chrono_literals;

constexpr int64_t kMiB = int64_t{1024} * 1024;

// The i / 4096 term shifts the letters from block to block, so the text does not simply repeat
// every 26 bytes. The byte at a tested range's start must not be 'z', or the search for the first
// changed byte would pass over it: at 100 it is (700 + 0) % 26 = 24, a 'y'.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// With honourRange the server sends just the part asked for; without it the whole content comes
// back.
Reply served(std::string content, bool honourRange) {
  Reply r = Reply::Status(200, std::move(content));
  r.honourRange = honourRange;
  return r;
}

TEST(DownloadChunkToFile, WritesOnlyItsRangeWhateverTheServerSends) {
  const std::string content = pattern(40 * kMiB);
  struct Case {
    std::string name;
    Reply reply;
    int64_t from, to;
    std::string wantErr;
    std::string wantRegion;  // what the range holds afterwards
  };
  // The header names the full range but the body has 60 bytes, so the Content-Range check passes
  // and the count has to catch it.
  Reply shortRange =
      Reply::Status(206, content.substr(0, 60)).With("Content-Range", "bytes 0-99/*");
  Reply cut =
      Reply::Status(206, content.substr(100, 100)).With("Content-Range", "bytes 100-199/900");
  cut.cutAfter = 30;
  // A 206 for another range than the one asked (or naming none) is refused unwritten.
  Reply otherRange =
      Reply::Status(206, content.substr(0, 100)).With("Content-Range", "bytes 0-99/41943040");
  Reply noRange = Reply::Status(206, content.substr(100, 100));
  // In the "ignored range" row the body starts at byte 0 of the content, so its first 16 MiB, the
  // wrong bytes, land at offset 16 MiB. Writing stops at the range's end, but all 40 * 1048576 =
  // 41943040 bytes are counted, and that makes the download fail.
  const std::vector<Case> cases = {
      {"honoured range", served(content, true), 16 * kMiB, 32 * kMiB - 1, "",
       content.substr(16 * kMiB, 16 * kMiB)},
      {"ignored range", served(content, false), 16 * kMiB, 32 * kMiB - 1,
       "chunk download expected 16777216 bytes, got 41943040", content.substr(0, 16 * kMiB)},
      {"short 206", shortRange, 0, 99, "chunk download expected 100 bytes, got 60",
       content.substr(0, 60) + std::string(40, 'z')},
      {"body cut after the headers", cut, 100, 199, "chunk download expected 100 bytes, got 30",
       content.substr(100, 30) + std::string(70, 'z')},
      {"206 of another range", otherRange, 100, 199,
       "unexpected content range \"bytes 0-99/41943040\" for the requested bytes=100-199", ""},
      {"206 naming no range", noRange, 100, 199,
       "unexpected content range \"\" for the requested bytes=100-199", ""},
      {"5xx page", Reply::Status(502, "bad gateway"), 0, 99,
       "chunk download expected 100 bytes, got 11", "bad gateway" + std::string(89, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    // As long as the content, so that a truncated or extended file shows in the size check below.
    std::string path = dir.WriteFile("asset", std::string(40 * kMiB, 'z'));
    FakeHttpServer server;
    server.Script("GET", "/asset", {c.reply});
    auto st = DownloadChunkToFile(*http::NewCDNClient(), server.URL("/asset?sig=1"), c.from, c.to,
                                  1, path, dir.Root());
    EXPECT_EQ(st ? "" : st.error().What(), c.wantErr);
    EXPECT_EQ(server.Requests().at(0).Header("Range"),
              "bytes=" + std::to_string(c.from) + "-" + std::to_string(c.to));
    std::string after = testkit::ReadFile(path);
    ASSERT_EQ(after.size(), content.size());
    EXPECT_TRUE(after.compare(c.from, c.wantRegion.size(), c.wantRegion) == 0);
    // The first changed byte must sit at `from`, so nothing before the range was touched. An empty
    // wantRegion stands for a refused answer, after which the whole file must still be 'z'.
    if (!c.wantRegion.empty())
      EXPECT_EQ(after.find_first_not_of('z'), c.from == 0 ? 0 : static_cast<size_t>(c.from));
    else
      EXPECT_EQ(after.find_first_not_of('z'), std::string::npos);
    // Nothing after `to` changed either, even where the server sent 24 MiB too much.
    EXPECT_EQ(after.find_first_not_of('z', c.to + 1), std::string::npos);
  }
}

// A body that breaks off part-way, by a dropped connection or by a server that stops sending, is
// fetched again from the range's start by a retrying client: one wait, one more request, and the
// range holds the right bytes.
TEST(DownloadChunkToFile, ABodyThatBreaksOffIsRetriedFromTheRangeStart) {
  const std::string content = pattern(4 * kMiB);
  Reply dropped = served(content, true);
  dropped.cutAfter = kMiB / 2;
  Reply stalled = served(content, true);
  stalled.pieceSize = 1;  // one byte of the range, then nothing for longer than the test runs
  stalled.pieceDelay = 60s;
  const struct {
    const char* name;
    Reply first;
  } cases[] = {{"connection dropped", dropped}, {"server stopped sending", stalled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string path = dir.WriteFile("asset", std::string(4 * kMiB, 'z'));
    FakeHttpServer server;
    server.Script("GET", "/asset", {c.first, served(content, true)});
    std::vector<base::Duration> waits;
    auto client = http::NewRetryClient(http::NewClient({.stallWindow = 1s}), 3,
                                       {.wait = [&](const base::Context&, base::Duration d) {
                                         // Notes the wait and returns at once, so the second
                                         // asserted below is not really slept.
                                         waits.push_back(d);
                                         return true;
                                       }});
    const auto start = std::chrono::steady_clock::now();
    auto st =
        DownloadChunkToFile(*client, server.URL("/asset"), kMiB, 2 * kMiB - 1, 1, path, dir.Root());
    ASSERT_TRUE(st) << st.error().What();
    // Well under the 60 s between pieces, so the stalled row passes only if the client gives up on
    // the silent server by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "a stall ends within its window";
    EXPECT_EQ(server.Count("/asset"), 2);
    EXPECT_EQ(waits, std::vector<base::Duration>{1s});
    const std::string after = testkit::ReadFile(path);
    EXPECT_TRUE(after.compare(kMiB, kMiB, content, kMiB, kMiB) == 0);
    EXPECT_EQ(after.find_first_not_of('z'), static_cast<size_t>(kMiB));
    EXPECT_EQ(after.find_first_not_of('z', 2 * kMiB), std::string::npos);
  }
}

// The file's hasher is shown the bytes of the first transfer as they are written; when the body
// breaks off and the range is fetched again (here with other bytes the first time), the digest
// takes the first transfer's bytes back and ends as the file's hash.
TEST(DownloadChunkToFile, ARetriedBodyLeavesTheHasherWithTheFilesHash) {
  const std::string content = pattern(4 * kMiB);
  // The content reversed, so that bytes of the first transfer left behind in the digest would
  // change the hash.
  Reply broken = served(std::string(content.rbegin(), content.rend()), true);
  broken.cutAfter = 3 * kMiB / 2;  // after a whole stage was written
  testkit::TempDir dir;
  const std::string path =
      dir.WriteFile("asset", std::string(2 * kMiB, 'z') + content.substr(2 * kMiB));
  FakeHttpServer server;
  server.Script("GET", "/asset", {broken, served(content, true)});
  auto client = http::NewRetryClient(
      http::NewCDNClient(), 3, {.wait = [](const base::Context&, base::Duration) { return true; }});
  PrefixHasher hasher(path, ranger::ChunkPlan(4 * kMiB, 2 * kMiB));
  hasher.Ready(1);  // on disk already: the digest reaches it only after the chunk before
  auto st = DownloadChunkToFile(*client, server.URL("/asset"), 0, 2 * kMiB - 1, 0, path, dir.Root(),
                                nullptr, &hasher);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(server.Count("/asset"), 2);
  // The download leaves this call to its caller; with chunk 0 ready, the digest can go on to chunk
  // 1, which was ready before it.
  hasher.Ready(0);
  EXPECT_EQ(hasher.Finish().value_or(""), HashFile(path).value());
  // Ties the file to the right content, since the digest and the file could otherwise agree on
  // wrong bytes.
  EXPECT_EQ(HashFile(path).value(), base::Sha1::Base64Of(content).value());
}

// The body of a 4xx goes into the error text and not into the file, which keeps its ten 'z'.
TEST(DownloadChunkToFile, ClientErrorsWrapThe400SeriesError) {
  testkit::TempDir dir;
  FakeHttpServer server;
  server.Script("GET", "/denied", {Reply::Status(403, "AccessDenied")});
  std::string path = dir.WriteFile("asset", std::string(10, 'z'));
  auto st =
      DownloadChunkToFile(*http::NewCDNClient(), server.URL("/denied"), 0, 9, 0, path, dir.Root());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), Err400Series));
  EXPECT_EQ(st.error().What(), "received a 400-series error from the server: AccessDenied");
  EXPECT_EQ(testkit::ReadFile(path), std::string(10, 'z'));
}

TEST(DownloadChunkToFile, CreatesMissingFoldersAndTheFile) {
  testkit::TempDir dir;
  FakeHttpServer server;
  server.Script("GET", "/a", {served("0123456789", true)});
  std::string path = dir.Path("x/y/z/asset");
  // Writing 4 bytes at offset 4 of a new file makes it 8 bytes long, and the gap before them reads
  // as zeros.
  auto st = DownloadChunkToFile(*http::NewCDNClient(), server.URL("/a"), 4, 7, 0, path, dir.Root());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(testkit::ReadFile(path), std::string(4, '\0') + "4567");
  struct stat info {};
  ASSERT_EQ(stat(dir.Path("x/y").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u & ~static_cast<unsigned>(umask(umask(0))));
}

TEST(DownloadChunkToFile, TransportErrorsArePrintedOnStandardOutput) {
  testkit::TempDir dir;
  ::testing::internal::CaptureStdout();
  // Nothing is expected to listen on this port, so the transfer fails before a response head
  // arrives, which is the case that gets printed.
  auto st = DownloadChunkToFile(*http::NewCDNClient(), "http://127.0.0.1:1/a", 0, 9, 0,
                                dir.Path("asset"), dir.Root());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_EQ(out, st.error().What() + "\n");
  EXPECT_EQ(out.rfind("Get \"http://127.0.0.1:1/a\": ", 0), 0u) << out;
}

TEST(RangeRequest, CarriesTheRangeHeaderAndFailsOnlyOnABadURL) {
  const ranger::ByteRange r{16777216, 33554431, 1};
  auto req = RangeRequest(base::Context::Background(), "https://cdn.example.invalid/a?sig=1", r);
  ASSERT_TRUE(req) << req.error().What();
  EXPECT_EQ(req->method, "GET");
  // Looked up in lower case although it was set as "Range": header names ignore case.
  EXPECT_EQ(http::HeaderGet(req->header, "range"), "bytes=16777216-33554431");
  // The bracket of the IPv6 address is not closed, so the URL does not parse.
  auto bad = RangeRequest(base::Context::Background(), "http://[::1/x", r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What().rfind("parse \"http://[::1/x\": ", 0), 0u) << bad.error().What();
}

}  // namespace
}  // namespace trel::helpers

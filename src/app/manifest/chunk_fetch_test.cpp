/*
 * Runs FetchAssetChunk and FetchDownloadLink against a scripted local HTTP server and real files
 * in a temporary directory. The chunk tests ask mostly for bytes 10 to 19 of a 30-byte file of
 * dots, so a byte written outside the range shows up as a changed dot. Each reply is scripted just
 * before the fetch that consumes it, and the outcome is judged by the returned error and by
 * reading the file back. The link tests use handlers instead, because there the answer depends on
 * the request.
 */
#include "app/manifest/chunk_fetch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/inside.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/temp_dir.hpp"

namespace mf = trel::app::manifest;
using trel::testkit::RecordedRequest;
using trel::testkit::Reply;

namespace {

// Members are built in order of declaration, so `dir` must stay above `path`, whose initialiser
// writes the asset file into it.
struct ChunkFetchTest : ::testing::Test {
  trel::testkit::TempDir dir;
  trel::testkit::FakeHttpServer server;
  std::shared_ptr<const trel::helpers::http::Client> client = trel::helpers::http::NewClient();
  std::string path = dir.WriteFile("asset", std::string(30, '.'));

  // Scripts one reply and makes one fetch. The directory root serves as the allowed root, and
  // without a hasher the chunk index 1 plays no part in the expectations.
  trel::base::Result<std::string> fetch(Reply reply, int64_t first = 10, int64_t last = 19) {
    server.Script("GET", "/f", {std::move(reply)});
    return mf::FetchAssetChunk(*client, server.URL("/f"), first, last, 1, path, dir.Root());
  }
};

}  // namespace

TEST_F(ChunkFetchTest, WritesThePartialContentAtItsOffset) {
  Reply r = Reply::Status(200, "0123456789ABCDEFGHIJKLMNOPQRST");
  // Only a 206 is written, so the fake server has to serve the requested part of this 200 body
  // instead of the whole of it. Bytes 10 to 19 of the 30 characters are "ABCDEFGHIJ".
  r.honourRange = true;
  r.With("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
  auto got = fetch(r);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(trel::testkit::ReadFile(path), "..........ABCDEFGHIJ..........");
  EXPECT_EQ(server.Requests().back().Header("Range"), "bytes=10-19");
}

TEST_F(ChunkFetchTest, FailuresLeaveTheNeighboursAlone) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  } cases[] = {
      {"whole file with 200", Reply::Status(200, "the whole file"),
       "unexpected status code 200: the whole file"},
      // Only the start of an unexpected body is kept, and so logged at every retry.
      {"long page with 200", Reply::Status(200, std::string(100000, 'P')),
       "unexpected status code 200: " + std::string(512, 'P')},
      {"error page", Reply::Status(503, "try later"), "unexpected status code 503: try later"},
      {"206 longer than the range",
       Reply::Status(206, std::string(25, 'L')).With("Content-Range", "bytes 10-19/30"),
       "incomplete write: wrote 25 of 10 bytes"},
      {"206 shorter than the range",
       Reply::Status(206, "SHORT").With("Content-Range", "bytes 10-19/30"),
       "incomplete write: wrote 5 of 10 bytes"},
      {"206 of another range",
       Reply::Status(206, std::string(10, 'X')).With("Content-Range", "bytes 0-9/30"),
       "unexpected content range \"bytes 0-9/30\" for the requested bytes=10-19"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may already have written inside the range, so each one starts again from 30 dots.
    dir.WriteFile("asset", std::string(30, '.'));
    auto got = fetch(c.reply);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), c.error);
    std::string after = trel::testkit::ReadFile(path);
    // Joins bytes 0-9 with whatever follows byte 19, leaving out the range itself because a short
    // body may have changed it. Exactly 20 dots must remain: 25 bytes written from offset 10 would
    // reach byte 34, overwriting the tail and lengthening the file.
    EXPECT_EQ(after.substr(0, 10) + after.substr(20), std::string(20, '.'));
  }
  // The headers promise 10 bytes but the connection ends after 4. That is a transport failure, so
  // it must not be reported as an incomplete write.
  Reply cut = Reply::Status(206, std::string(10, 'C')).With("Content-Range", "bytes 10-19/30");
  cut.cutAfter = 4;
  auto got = fetch(cut);
  ASSERT_FALSE(got);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the rest of the text comes from the transport.
  EXPECT_EQ(got.error().What().rfind("request failed: ", 0), 0u) << got.error().What();

  // This reply matches the range 0-9 asked for below, so only the file can be the cause of the two
  // failures that follow.
  Reply fine = Reply::Status(206, std::string(10, 'F')).With("Content-Range", "bytes 0-9/30");
  server.Script("GET", "/f", {fine});
  auto missing =
      mf::FetchAssetChunk(*client, server.URL("/f"), 0, 9, 0, dir.Path("absent"), dir.Root());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(),
            "failed to open file: open " + dir.Path("absent") + ": no such file or directory");
  // An asset file that is a link out of the asset directory is never written through.
  std::string victim = dir.WriteFile("victim", "keep");
  // The allowed root becomes this subdirectory. The victim lies beside it, so the link's target is
  // outside the root although both are in the same temporary directory.
  ASSERT_EQ(::mkdir(dir.Path("assets").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(victim.c_str(), dir.Path("assets/linked").c_str()), 0);
  server.Script("GET", "/f", {fine});
  auto linked = mf::FetchAssetChunk(*client, server.URL("/f"), 0, 9, 0, dir.Path("assets/linked"),
                                    dir.Path("assets"));
  ASSERT_FALSE(linked);
  EXPECT_TRUE(trel::base::Is(linked.error(), trel::base::ErrOutsideDir)) << linked.error().What();
  EXPECT_EQ(trel::testkit::ReadFile(victim), "keep");
}

// 401 and 403 say the link was turned down (it expired, for one); other refusals do not.
TEST_F(ChunkFetchTest, RefusalsOfTheLinkAreToldApart) {
  // The plain 200 is here because FetchAssetChunk refuses it too, yet a fresh link would not help.
  // The body is the same for every status, so the code alone must decide.
  for (int status : {401, 403, 404, 500, 200}) {
    SCOPED_TRACE(status);
    auto got = fetch(Reply::Status(status, "Link Expired"));
    ASSERT_FALSE(got);
    EXPECT_EQ(mf::LinkRefused(got.error()), status == 401 || status == 403);
  }
}

TEST(FetchDownloadLink, AsksWithTheTokenAndReadsTheLink) {
  trel::testkit::FakeHttpServer server;
  // A wrong token gets a 401, so a successful fetch also proves that the bearer header was sent.
  server.Handle("GET", "/asset/abc/download-url", [](const RecordedRequest& r) {
    if (r.Header("Authorization") != "Bearer t0k") return Reply::Status(401);
    return Reply::JSON(R"({"id":"abc","hash":"h","size":3,"downloadLink":"https://cdn/x"})");
  });
  // The status is 200 here, so the call gets past the status check and must fail on parsing the
  // body.
  server.Handle("GET", "/asset/bad/download-url",
                [](const RecordedRequest&) { return Reply::JSON("{not json"); });
  auto client = trel::helpers::http::NewClient();
  auto ctx = trel::base::Context::Background();
  // The base URL ends in a slash because the id is appended to it directly, giving
  // "/asset/abc/download-url".
  auto link = mf::FetchDownloadLink(ctx, "abc", server.URL("/asset/"), "t0k", *client);
  ASSERT_TRUE(link) << link.error().What();
  EXPECT_EQ(*link, "https://cdn/x");
  auto denied = mf::FetchDownloadLink(ctx, "abc", server.URL("/asset/"), "wrong", *client);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().What(), "failed to fetch download link: 401 Unauthorized");
  // No handler is registered for "zzz", so the server's own 404 supplies the status line.
  auto missing = mf::FetchDownloadLink(ctx, "zzz", server.URL("/asset/"), "t0k", *client);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "failed to fetch download link: 404 Not Found");
  EXPECT_FALSE(mf::FetchDownloadLink(ctx, "bad", server.URL("/asset/"), "t0k", *client));
}

// `trel download` and `trel tl_operator` under usages a link service should never hand out but
// might (a repeated asset id, an empty usage id), under ids and links that need escaping, and run
// twice over one destination: each against the real binary.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>

#include "link_fixture.hpp"
#include "testkit/fake_http_server.hpp"

namespace trel::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// A link service scripted by the test (the usage it creates, the one it loads, each at the path
// as sent), which also serves the files behind the download links it hands out.
class ScriptedLinkService {
 public:
  void Creates(const std::string& link, const json& answer) {
    server_.Script("POST", "/links/" + link + "/usage", {tt::Reply::JSON(answer.dump())});
  }
  void Loads(const std::string& link, const std::string& usage, const json& answer) {
    server_.Script("POST", "/links/" + link + "/usage/" + usage, {tt::Reply::JSON(answer.dump())});
  }
  // Serves `content` at /files/<name>, answering ranges; slowly with `pieceDelay`.
  std::string Serve(const std::string& name, const std::string& content,
                    std::chrono::milliseconds pieceDelay = 0ms) {
    server_.Handle("GET", "/files/" + name, [content, pieceDelay](const tt::RecordedRequest&) {
      tt::Reply r = tt::Reply::Status(200, content);
      r.honourRange = true;
      r.pieceSize = pieceDelay.count() ? 512 : 0;
      r.pieceDelay = pieceDelay;
      return r;
    });
    return server_.URL("/files/" + name);
  }
  std::string URL() const { return server_.URL(); }
  std::vector<std::string> Targets(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      if (r.method == method) out.push_back(r.target);
    }
    return out;
  }
  int Files() const {
    int n = 0;
    for (const auto& r : server_.Requests()) n += r.path.rfind("/files/", 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  tt::FakeHttpServer server_;
};

json asset(const std::string& id, const std::string& path, const std::string& content,
           const std::string& link) {
  return {{"id", id},
          {"path", path},
          {"hash", tt::Sha1Base64(content)},
          {"size", content.size()},
          {"type", "Track"},
          {"downloadLink", link}};
}

json usageOf(const std::string& id, json assets) {
  return {{"usageId", id},
          {"assetDetails", json::array({{{"id", "m1-aaaa"},
                                         {"annotationText", "Film"},
                                         {"size", 0},
                                         {"assets", std::move(assets)}}})}};
}

class LinkFaults : public LinkScene {
 protected:
  tt::ProcessResult download(const std::string& link, const std::string& dest) {
    return trel({"download", "-l", link, "-d", dest, "-u", service_.URL(), "-p", "4"}, 30s);
  }
  tt::ProcessResult operate(const std::string& link, const std::string& usage,
                            const std::string& dest) {
    return trel({"tl_operator", "-d", dest, "-w", link, "-u", usage, "-a", service_.URL()}, 30s);
  }
  ScriptedLinkService service_;
};

// Usages that cannot be followed are refused before anything is written. Records are kept per
// asset map and asset id: a repeated id made tl_operator crash (exit 139, then fail on every
// rerun) and download lose one of the two files and report success. A size no file system holds
// used to build its whole chunk plan first.
TEST_F(LinkFaults, UsagesThatCannotBeFollowedAreRefusedBeforeAnythingIsWritten) {
  const std::string link = service_.Serve("one", "first file");
  struct Case {
    std::string name;
    json assets;
    std::string want;
  };
  json huge = asset("a1", "huge.bin", "first file", link);
  huge["size"] = int64_t{1} << 62;
  const std::vector<Case> cases = {
      {"an asset listed twice",
       json::array({asset("a1", "one.bin", "first file", link),
                    asset("a1", "two.bin", "first file", link)}),
       "asset map \"m1-aaaa\" lists asset \"a1\" more than once"},
      {"a size no file system holds", json::array({huge}),
       "asset a1: a file of 4611686018427387904 bytes does not fit the file system at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Creates("L", {{"usageId", "u1"}});
    service_.Loads("L", "u1", usageOf("u1", c.assets));
    for (int attempt = 0; attempt < 2; attempt++) {
      SCOPED_TRACE(attempt);
      std::filesystem::remove_all(dir_.Path("d"));
      auto d = download("L", dir_.Path("d"));
      EXPECT_EQ(d.exitCode, 1) << d.err;
      EXPECT_THAT(d.err, HasSubstr(c.want));
      EXPECT_FALSE(std::filesystem::exists(dir_.Path("d/Film-m1")));
      auto o = operate("L", "u1", dir_.Path("o"));
      EXPECT_EQ(o.exitCode, 1) << o.err;
      EXPECT_THAT(o.err, HasSubstr("msg=\"An error occurred\""));
      EXPECT_THAT(o.err, HasSubstr("error_code=UNKNOWN_ERROR"));
      EXPECT_THAT(o.err, HasSubstr(c.want));
      EXPECT_FALSE(std::filesystem::exists(dir_.Path("o/Film-m1")));
    }
  }
  EXPECT_EQ(service_.Files(), 0);
}

// An empty usage id from the service would make the loading call the creation call again and the
// run succeed with nothing downloaded.
TEST_F(LinkFaults, AnEmptyUsageIdIsAnError) {
  service_.Creates("L", {{"usageId", ""}});
  auto d = download("L", dir_.Path("d"));
  EXPECT_EQ(d.exitCode, 1) << d.err;
  EXPECT_THAT(d.err, HasSubstr("the link service answered an empty usage id"));
  EXPECT_EQ(service_.Targets("POST"), std::vector<std::string>{"/links/L/usage"});
  auto o = operate("L", "", dir_.Path("o"));
  EXPECT_EQ(o.exitCode, 1) << o.err;
  EXPECT_THAT(o.err, HasSubstr("usage id is required"));
  EXPECT_EQ(service_.Targets("POST").size(), 1u) << "tl_operator sent a request";
}

// Ids from the command line are one path segment each: "abc?x=1" used to start a query.
TEST_F(LinkFaults, IdsAreEscapedAsOnePathSegment) {
  service_.Creates("abc%3Fx=1", {{"usageId", "u/1"}});
  service_.Loads("abc%3Fx=1", "u%2F1", usageOf("u/1", json::array()));
  service_.Loads("abc%3Fx=1", "%2E%2E", usageOf("..", json::array()));
  auto d = download("abc?x=1", dir_.Path("d"));
  EXPECT_EQ(d.exitCode, 0) << d.err;
  auto o = operate("abc?x=1", "..", dir_.Path("o"));
  EXPECT_EQ(o.exitCode, 0) << o.err;
  EXPECT_EQ(service_.Targets("POST"),
            (std::vector<std::string>{"/links/abc%3Fx=1/usage", "/links/abc%3Fx=1/usage/u%2F1",
                                      "/links/abc%3Fx=1/usage/%2E%2E"}));
}

// A usage without assets into a destination that does not exist yet: the database needs the
// folder all the same.
TEST_F(LinkFaults, OperatorCreatesTheDestinationFirst) {
  service_.Loads("L", "u1", usageOf("u1", json::array()));
  auto o = operate("L", "u1", dir_.Path("new/dest"));
  EXPECT_EQ(o.exitCode, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr(R"({"event":"trellink-completed"})"));
}

// A finished package, its empty asset included, is checked in place by a rerun: nothing is
// fetched, no temporary file is left, and the run succeeds (it used to fail for ever on the empty
// asset's missing temporary file).
TEST_F(LinkFaults, OperatorRerunOverAFinishedPackageDownloadsNothing) {
  const std::string content(3000, 'c');
  service_.Loads(
      "L", "u1",
      usageOf("u1", json::array({asset("a0", "empty.txt", "", service_.Serve("e", "")),
                                 asset("a1", "reel.mxf", content, service_.Serve("r", content))})));
  ASSERT_EQ(operate("L", "u1", dir_.Path("o")).exitCode, 0);
  const int fetched = service_.Files();
  auto again = operate("L", "u1", dir_.Path("o"));
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr(R"({"event":"trellink-completed"})"));
  EXPECT_THAT(again.out,
              HasSubstr(R"("assetId":"a1","downloadedBytes":3000,"size":3000,"isVerified":true)"));
  EXPECT_EQ(service_.Files(), fetched);
  EXPECT_EQ(listDir(dir_.Path("o/Film-m1")), (std::vector<std::string>{"empty.txt", "reel.mxf"}));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("o/trellink-L.db")));
}

// A second operator on the same destination waits for the first, then finds the package done.
// It used to win the lock of the database the first one had just deleted and fail to open it.
TEST_F(LinkFaults, SecondOperatorOnTheSameDestinationWaitsThenSucceeds) {
  const std::string content(size_t{40} * 1024, 's');
  service_.Loads(
      "L", "u1",
      usageOf("u1",
              json::array({asset("a1", "slow.mxf", content, service_.Serve("s", content, 20ms))})));
  const std::string dest = dir_.Path("o");
  auto first =
      tt::BackgroundProcess::Start({.argv = {envOr("TREL_BIN", "trel"), "tl_operator", "-d", dest,
                                             "-w", "L", "-u", "u1", "-a", service_.URL()}},
                                   dir_.Path("first.out"), dir_.Path("first.err"));
  ASSERT_TRUE(first);
  for (int i = 0; i < 500 && !std::filesystem::exists(dest + "/trellink-L.db"); i++)
    std::this_thread::sleep_for(10ms);
  auto second = operate("L", "u1", dest);
  EXPECT_EQ(first->Wait(), 0) << tt::ReadFile(dir_.Path("first.err"));
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr(R"({"event":"trellink-completed"})"));
  EXPECT_TRUE(tt::ReadFile(dest + "/Film-m1/slow.mxf") == content);
}

// Links with a blank (the service hands them out for file names with blanks) reach nginx escaped;
// both commands used to fail with "bad path". A title cut at 220 bytes stays valid UTF-8.
TEST_F(LinkFaults, BlankInALinkAndALongTitleOfWideCharacters) {
  std::string title;
  while (title.size() < 219) title += "é";  // two bytes each: the 220th byte is in a character
  title = "x" + title;
  addPackage("pkg", {5000}, title);
  std::filesystem::rename(www("pkg/track_1.mxf"), www("pkg/my track.mxf"));
  ASSERT_NO_FATAL_FAILURE(startServices());
  auto usage = createAndLoadUsage();
  const auto map = usage["assetDetails"][0].get<models::TrelLinkAssetMap>();
  const std::string folder = map.FolderName();
  EXPECT_EQ(folder.substr(0, folder.find('-')), title.substr(0, 219));
  auto d = LinkScene::download(dir_.Path("d"));
  EXPECT_EQ(d.exitCode, 0) << d.err;
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("d/" + folder + "/my track.mxf")));
  auto o = trel(operatorArgs(dir_.Path("o"), usage["usageId"]));
  EXPECT_EQ(o.exitCode, 0) << o.err;
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("o/" + folder + "/my track.mxf")));
  EXPECT_THAT(nginx_->AccessLog(), HasSubstr("my%20track.mxf"));
}

}  // namespace
}  // namespace trel::e2e

// `trel verify --fix` against the simulator's asset library and nginx: mismatching assets are
// fetched again in ranges and the package then verifies clean.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "testkit/background_process.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/nginx.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using trel::testkit::DCPBuilder;
using trel::testkit::ProcessResult;
using trel::testkit::TempDir;

constexpr char kToken[] = "tok-5f1e2d-never-logged";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  EXPECT_NE(v, nullptr) << name << " is not set";
  return v != nullptr ? v : "";
}

ProcessResult trel(std::vector<std::string> args) {
  args.insert(args.begin(), env("TREL_BIN"));
  ProcessResult r = trel::testkit::RunProcess({.argv = args, .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r.started) << r.startError;
  return r;
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// nginx serving the library's files, and `trel-sim asset-library` answering download-url requests
// with links into it; both stopped when the test ends.
class AssetLibrary {
 public:
  AssetLibrary(const TempDir& tmp, const std::string& dir) {
    std::filesystem::create_directories(tmp.Path("nginx"));
    auto nginx =
        trel::testkit::Nginx::Start({.root = dir, .prefix = tmp.Path("nginx"), .accessLog = true});
    if (!nginx) {
      ADD_FAILURE() << nginx.error().What();
      return;
    }
    nginx_ = std::move(*nginx);
    const std::string urlFile = tmp.Path("library.url");
    sim_ = trel::testkit::BackgroundProcess::Start(
        {.argv = {env("TREL_SIM_BIN"), "asset-library", dir, "--token", kToken, "--links",
                  nginx_->HttpURL(), "--url-file", urlFile}},
        tmp.Path("sim.out"), tmp.Path("sim.err"));
    for (int i = 0; sim_ && i < 400 && url_.empty(); i++) {
      std::ifstream(urlFile) >> url_;
      if (url_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  const std::string& url() const { return url_; }
  std::string accessLog() const { return nginx_ ? nginx_->AccessLog() : ""; }

 private:
  std::unique_ptr<trel::testkit::Nginx> nginx_;
  std::unique_ptr<trel::testkit::BackgroundProcess> sim_;
  std::string url_;
};

// A package with three tracks whose good copies are in the library under their bare asset ids;
// the first is then changed in place, the second made longer than it should be and the third
// removed.
struct DamagedPackage {
  explicit DamagedPackage(const TempDir& tmp)
      : dir(tmp.Path("Feature")), library(tmp.Path("library")) {
    DCPBuilder b(dir);
    b.AddCPL("Feature");
    ids = {b.AddTrack({.path = "picture.mxf", .size = (3 << 20) + 17, .seed = 4}),
           b.AddTrack({.path = "reels/sound.mxf", .size = 300000, .seed = 5}),
           b.AddTrack({.path = "subtitle.xml", .size = 900, .seed = 6})};
    EXPECT_TRUE(b.Write());
    std::filesystem::create_directories(library);
    for (const std::string& id : ids) {
      files.push_back(b.FileOf(id));
      good.push_back(trel::testkit::ReadFile(b.FileOf(id)));
      std::filesystem::copy_file(b.FileOf(id), library + "/" + id.substr(id.rfind(':') + 1));
    }
    EXPECT_TRUE(trel::testkit::FlipByte(files[0], 2 << 20));
    EXPECT_TRUE(trel::testkit::Resize(files[1], 300000 + 4096));
    EXPECT_EQ(std::remove(files[2].c_str()), 0);
  }
  std::string dir, library;
  std::vector<std::string> ids, files, good;
};

TEST(VerifyFix, RepairsAChangedAndAnOverlongAssetThenTheNextRunIsOK) {
  TempDir tmp;
  DamagedPackage pkg(tmp);
  AssetLibrary lib(tmp, pkg.library);
  ASSERT_FALSE(lib.url().empty()) << "the asset library did not start";

  ProcessResult fixed = trel({"verify", "-f", kToken, "--host", lib.url(), pkg.dir});
  EXPECT_EQ(fixed.exitCode, 0) << fixed.err;
  EXPECT_NE(fixed.out.find("Hash Mismatches: 3"), std::string::npos) << fixed.out;
  EXPECT_EQ(count(fixed.err, " msg=fix.success "), 3) << fixed.err;
  EXPECT_EQ(count(fixed.err, " msg=fixer.success "), 1);
  // No file had a cached hash to clear, and that is nothing to warn of.
  EXPECT_EQ(count(fixed.err, " msg=fix.hash.cache.cleared "), 3);
  EXPECT_EQ(count(fixed.err, "fix.hash.cache.clear.failed"), 0) << fixed.err;
  EXPECT_EQ(fixed.err.find(kToken), std::string::npos) << "token in a log line";
  EXPECT_EQ(fixed.out.find(kToken), std::string::npos);
  // Every chunk came from nginx as a range: one per asset at this size.
  EXPECT_EQ(count(lib.accessLog(), "206 "), 3) << lib.accessLog();
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(trel::testkit::ReadFile(pkg.files[i]) == pkg.good[i]) << pkg.files[i];
  }

  ProcessResult again = trel({"verify", pkg.dir});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "── Feature\n   ╰─ OK\n");
  // The repaired files were hashed again: the fixer left them no cached hash.
  EXPECT_EQ(count(again.err, " msg=asset.hash.match "), 3) << again.err;
  EXPECT_EQ(count(again.err, " msg=asset.hash.match.cached "), 1);
}

TEST(VerifyFix, RejectedTokenFailsThePackageAtTheFirstAssetWithoutTryingTheSecond) {
  TempDir tmp;
  DamagedPackage pkg(tmp);
  AssetLibrary lib(tmp, pkg.library);
  ASSERT_FALSE(lib.url().empty()) << "the asset library did not start";

  ProcessResult r = trel({"verify", "--fix", "wrong-token", "--host", lib.url(), pkg.dir});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(count(r.err, " msg=fix.asset "), 1) << r.err;
  EXPECT_EQ(count(r.err, " msg=fixing.hash.failure "), 1);
  EXPECT_NE(
      r.err.find(
          "could not fetch asset library data, error: received a 400-series error from the server: "
          "invalid token"),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("failed packages: map[" + pkg.dir + ":could not fetch asset library data"),
            std::string::npos);
  EXPECT_EQ(r.err.find("wrong-token"), std::string::npos) << "token in a log line";
}

// A package of one damaged track and a library (a scripted fake) whose record for it is given by
// each test; the library serves `served` as the asset's bytes under /files/<id>.
struct OneDamagedTrack {
  explicit OneDamagedTrack(const TempDir& tmp) : dir(tmp.Path("Feature")) {
    DCPBuilder b(dir);
    const std::string urn = b.AddTrack({.path = "picture.mxf", .size = kSize, .seed = 4});
    EXPECT_TRUE(b.Write());
    id = urn.substr(urn.rfind(':') + 1);
    file = b.FileOf(urn);
    good = trel::testkit::ReadFile(file);
    hash = b.HashOf(urn);
    EXPECT_TRUE(trel::testkit::FlipByte(file, 1 << 20));
    damaged = trel::testkit::ReadFile(file);
  }
  std::string record(int64_t size, const std::string& link) const {
    return nlohmann::json{{"id", id}, {"hash", hash}, {"size", size}, {"downloadLink", link}}
        .dump();
  }
  void serve(trel::testkit::FakeHttpServer& library, trel::testkit::Reply record,
             std::string served) const {
    library.Script("GET", "/asset/" + id + "/download-url", {std::move(record)});
    trel::testkit::Reply bytes = trel::testkit::Reply::Status(200, std::move(served));
    bytes.honourRange = true;
    library.Script("GET", "/files/" + id, {bytes});
  }
  static constexpr int64_t kSize = (3 << 20) + 17;
  std::string dir, id, file, good, damaged, hash;
};

// An answer that cannot describe the asset (empty, zero, another size, no link) fails the repair
// before any byte is requested or written: it used to cut the asset to nothing and report success.
TEST(VerifyFix, AnAnswerThatCannotBeTheAssetChangesNothing) {
  struct Case {
    std::string name;
    std::string body;
    std::string wantErr;  // "" : only the failure itself is checked
  };
  TempDir tmp;
  OneDamagedTrack pkg(tmp);
  trel::testkit::FakeHttpServer library;
  const std::string link = library.URL("/files/" + pkg.id);
  const std::string sizes =
      ", the packing list " + std::to_string(OneDamagedTrack::kSize) + " bytes";
  const std::vector<Case> cases = {
      {"empty body", "", ""},
      {"empty object", "{}", ""},
      {"null", "null", ""},
      {"size 0", pkg.record(0, link), "gives asset " + pkg.id + " a size of 0 bytes" + sizes},
      {"another size", pkg.record(OneDamagedTrack::kSize + 1, link),
       "a size of " + std::to_string(OneDamagedTrack::kSize + 1) + " bytes" + sizes},
      {"no link", pkg.record(OneDamagedTrack::kSize, ""),
       "the asset library gave no download link for asset " + pkg.id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pkg.serve(library, trel::testkit::Reply::JSON(c.body), pkg.good);
    const int served = library.Count("/files/" + pkg.id);
    ProcessResult r = trel({"verify", "-f", kToken, "--host", library.URL(), pkg.dir});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << r.err;
    EXPECT_EQ(count(r.err, " msg=fix.success "), 0);
    EXPECT_EQ(count(r.err, " msg=fixer.success "), 0);
    EXPECT_EQ(library.Count("/files/" + pkg.id), served) << "bytes were requested";
    EXPECT_TRUE(trel::testkit::ReadFile(pkg.file) == pkg.damaged) << "the asset was changed";
  }
}

// The repair is hashed again: bytes that do not give the packing list's hash fail it.
TEST(VerifyFix, RepairThatDoesNotMatchThePackingListFails) {
  TempDir tmp;
  OneDamagedTrack pkg(tmp);
  trel::testkit::FakeHttpServer library;
  std::string wrong = pkg.good;
  wrong[7] ^= 0x20;
  pkg.serve(library,
            trel::testkit::Reply::JSON(
                pkg.record(OneDamagedTrack::kSize, library.URL("/files/" + pkg.id))),
            wrong);
  ProcessResult r = trel({"verify", "-f", kToken, "--host", library.URL(), pkg.dir});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("hash mismatch after repair: expected " + pkg.hash + ", got " +
                       trel::testkit::Sha1Base64(wrong)),
            std::string::npos)
      << r.err;
  EXPECT_EQ(count(r.err, " msg=fix.success "), 0);
  EXPECT_EQ(count(r.err, " msg=fixer.success "), 0);

  pkg.serve(library,
            trel::testkit::Reply::JSON(
                pkg.record(OneDamagedTrack::kSize, library.URL("/files/" + pkg.id))),
            pkg.good);
  ProcessResult fixed = trel({"verify", "-f", kToken, "--host", library.URL(), pkg.dir});
  EXPECT_EQ(fixed.exitCode, 0) << fixed.err;
  EXPECT_EQ(count(fixed.err, " msg=fix.success "), 1);
  EXPECT_TRUE(trel::testkit::ReadFile(pkg.file) == pkg.good);
}

// A package whose asset (or its folder) is a link out of the package: verifying reads through it,
// repairing never writes through it.
TEST(VerifyFix, LinksOutOfThePackageAreNeverWrittenThrough) {
  struct Case {
    std::string name;
    std::string track;     // the listed path
    std::string linkName;  // what becomes a link, relative to the package
    std::string target;    // where the link points, relative to the package
  };
  const std::vector<Case> cases = {
      {"file", "v.mxf", "v.mxf", "../outside/notes.txt"},
      {"folder", "reels/sound.mxf", "reels", "../outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.Path("Feature");
    DCPBuilder b(dir);
    const std::string urn = b.AddTrack({.path = c.track, .size = 5000, .seed = 9});
    ASSERT_TRUE(b.Write());
    const std::string id = urn.substr(urn.rfind(':') + 1);
    const std::string good = trel::testkit::ReadFile(b.FileOf(urn));
    std::filesystem::create_directories(tmp.Path("outside"));
    const std::string outsideFile =
        tmp.Path("outside/" + std::filesystem::path(c.track).filename().string());
    if (c.name == "file") {
      tmp.WriteFile("outside/notes.txt", "notes that are not part of the package");
      std::filesystem::remove(dir + "/" + c.linkName);
    } else {
      std::filesystem::rename(dir + "/reels/sound.mxf", outsideFile);
      std::filesystem::remove(dir + "/reels");
      ASSERT_TRUE(trel::testkit::FlipByte(outsideFile, 100));
    }
    std::filesystem::create_symlink(c.target, dir + "/" + c.linkName);
    const std::string victim = c.name == "file" ? tmp.Path("outside/notes.txt") : outsideFile;
    const std::string before = trel::testkit::ReadFile(victim);

    trel::testkit::FakeHttpServer library;
    library.Script("GET", "/asset/" + id + "/download-url",
                   {trel::testkit::Reply::JSON(nlohmann::json{
                       {"id", id}, {"size", 5000}, {"downloadLink", library.URL("/f")}}
                                                   .dump())});
    trel::testkit::Reply bytes = trel::testkit::Reply::Status(200, good);
    bytes.honourRange = true;
    library.Script("GET", "/f", {bytes});
    ProcessResult r = trel({"verify", "-f", kToken, "--host", library.URL(), dir});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("refusing"), std::string::npos) << r.err;
    EXPECT_EQ(library.Count("/f"), 0);
    EXPECT_TRUE(trel::testkit::ReadFile(victim) == before) << "written through the link";
  }
}

// A repaired mismatch does not hide an error of the same check: a second packing list that lists
// an asset the asset map does not place still fails the package.
TEST(VerifyFix, AnErrorOfTheCheckFailsThePackageAfterTheRepairs) {
  TempDir tmp;
  const std::string dir = tmp.Path("Feature");
  const std::string libraryDir = tmp.Path("library");
  DCPBuilder b(dir);
  const int second = b.AddPackingList();
  const std::string urn = b.AddTrack({.path = "picture.mxf", .size = 70000, .seed = 3});
  const std::string unplaced =
      b.AddTrack({.path = "unplaced.mxf", .size = 10, .pkl = second, .inAssetMap = false});
  ASSERT_TRUE(b.Write());
  std::filesystem::create_directories(libraryDir);
  std::filesystem::copy_file(b.FileOf(urn), libraryDir + "/" + urn.substr(urn.rfind(':') + 1));
  ASSERT_TRUE(trel::testkit::FlipByte(b.FileOf(urn), 5));
  AssetLibrary lib(tmp, libraryDir);
  ASSERT_FALSE(lib.url().empty()) << "the asset library did not start";

  ProcessResult r = trel({"verify", "-f", kToken, "--host", lib.url(), dir});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(count(r.err, " msg=fix.success "), 1) << r.err;
  EXPECT_EQ(count(r.err, " msg=fixer.success "), 0);
  EXPECT_NE(r.err.find("failed packages: map[" + dir + ":asset " + unplaced +
                       " is not listed in the assetmap]"),
            std::string::npos)
      << r.err;
}

// A packing list and a library that agree on a size of 2^62 bytes: the repair fails at once with
// the file system's limit named, before any chunk is requested (the whole plan of that size used
// to be built up front and the process died of bad_alloc).
TEST(VerifyFix, ASizeTheFileSystemCannotHoldFailsBeforeAnyRequest) {
  TempDir tmp;
  const std::string dir = tmp.Path("Feature");
  const int64_t huge = int64_t{1} << 62;
  DCPBuilder b(dir);
  const std::string urn = b.AddTrack({.path = "huge.mxf", .size = 100, .listedSize = huge});
  ASSERT_TRUE(b.Write());
  const std::string id = urn.substr(urn.rfind(':') + 1);
  trel::testkit::FakeHttpServer library;
  library.Script(
      "GET", "/asset/" + id + "/download-url",
      {trel::testkit::Reply::JSON(
          nlohmann::json{{"id", id}, {"size", huge}, {"downloadLink", library.URL("/f")}}.dump())});
  ProcessResult r = trel({"verify", "-f", kToken, "--host", library.URL(), dir});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(
      r.err.find("a file of " + std::to_string(huge) + " bytes does not fit the file system at "),
      std::string::npos)
      << r.err;
  EXPECT_EQ(library.Count("/f"), 0);
  EXPECT_EQ(std::filesystem::file_size(b.FileOf(urn)), 100u);
}

}  // namespace

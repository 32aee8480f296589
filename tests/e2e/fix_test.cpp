// `trel verify --fix` against the simulator's asset library and nginx: mismatching assets are
// fetched again in ranges and the package then verifies clean.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "testkit/background_process.hpp"
#include "testkit/dcp_builder.hpp"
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
// the first is then changed in place and the second made longer than it should be.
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
  EXPECT_NE(fixed.out.find("Hash Mismatches: 2"), std::string::npos) << fixed.out;
  EXPECT_EQ(count(fixed.err, " msg=fix.success "), 2) << fixed.err;
  EXPECT_EQ(count(fixed.err, " msg=fixer.success "), 1);
  EXPECT_EQ(count(fixed.err, " msg=fix.hash.cache.clear"), 2);
  EXPECT_EQ(fixed.err.find(kToken), std::string::npos) << "token in a log line";
  EXPECT_EQ(fixed.out.find(kToken), std::string::npos);
  // Every chunk came from nginx as a range: one per asset at this size, none for the good asset.
  EXPECT_EQ(count(lib.accessLog(), "206 "), 2) << lib.accessLog();
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(trel::testkit::ReadFile(pkg.files[i]) == pkg.good[i]) << pkg.files[i];
  }

  ProcessResult again = trel({"verify", pkg.dir});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "── Feature\n   ╰─ OK\n");
  // The repaired files were hashed again: the fixer left them no cached hash.
  EXPECT_EQ(count(again.err, " msg=asset.hash.match "), 2) << again.err;
  EXPECT_EQ(count(again.err, " msg=asset.hash.match.cached "), 2);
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

}  // namespace

#include "app/upload/watcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/upload/upload_test_support.hpp"
#include "base/file_lock.hpp"

namespace trel::app::upload {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testsupport::anyLine;
using testsupport::countOf;

TEST(FindAllDCPDirsTest, FindsPackagesByDepthWithoutLookingIntoThemOrFollowingLinks) {
  testkit::TempDir dir;
  dir.WriteFile("watch/ASSETMAP.xml", "the watched folder itself is no package");
  dir.WriteFile("watch/a_pkg/ASSETMAP.xml", "");
  dir.WriteFile("watch/a_pkg/inner/ASSETMAP", "a package inside a package");
  dir.WriteFile("watch/b_group/c_pkg/ASSETMAP", "");
  dir.WriteFile("watch/b_group/d/e_pkg/ASSETMAP.xml", "");
  dir.WriteFile("watch/z_pkg/ASSETMAP/not-a-map", "a folder named like an asset map");
  ASSERT_EQ(::symlink(dir.Path("watch/a_pkg").c_str(), dir.Path("watch/link_pkg").c_str()), 0);
  const std::string w = dir.Path("watch");
  struct Case {
    int maxDepth;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {-1, {}},
      {0, {w + "/a_pkg"}},
      {1, {w + "/a_pkg", w + "/b_group/c_pkg"}},
      {2, {w + "/a_pkg", w + "/b_group/c_pkg", w + "/b_group/d/e_pkg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("maxDepth " + std::to_string(c.maxDepth));
    auto found = findAllDCPDirs(w, 0, c.maxDepth);
    ASSERT_TRUE(found) << found.error().What();
    EXPECT_THAT(*found, ElementsAreArray(c.found));
  }
  auto missing = findAllDCPDirs(dir.Path("gone"), 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "open " + dir.Path("gone") + ": no such file or directory");
}

class WatcherTest : public testsupport::UploadScene {
 protected:
  Watcher watcher(int workers = 4) {
    UploaderOptions o = options("");
    o.Workers = workers;
    return Watcher(dir_.Path("watch"), 0, o);
  }
  void tick(Watcher& w) { w.Tick(base::Context::Background()); }
  // A package below the watched folder.
  testkit::DCPBuilder& dropped(const std::string& name) {
    return smpte("watch/" + name, {9000, 100});
  }
  void rewriteAssetMap(const std::string& name, const std::string& from, const std::string& to) {
    const std::string rel = "watch/" + name + "/ASSETMAP.xml";
    std::string text = testkit::ReadFile(dir_.Path(rel));
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    dir_.WriteFile(rel, text.replace(at, from.size(), to));
  }
};

TEST_F(WatcherTest, APackageCopiedInIsUploadedOnceAndThenLeftAlone) {
  std::filesystem::create_directories(dir_.Path("watch"));
  Watcher w = watcher(0);  // a worker count read from "abc"
  tick(w);
  EXPECT_EQ(requests("validator"), 0);
  ASSERT_TRUE(dropped("Feature_FTR").Write());
  tick(w);
  const std::string path = dir_.Path("watch/Feature_FTR");
  EXPECT_EQ(w.Uploaded().at(path), true) << logs();
  EXPECT_THAT(logs(), HasSubstr("preverify=" + path));
  EXPECT_THAT(logs(), HasSubstr("msg=dcp.upload.success"));
  const nlohmann::json up = onlyUpload();
  EXPECT_EQ(up["assets"][1]["status"], "uploaded");
  tick(w);
  tick(w);
  EXPECT_EQ(requests("uploads"), 1) << "an uploaded package is not looked at again";
  EXPECT_EQ(requests("validator"), 2);  // its asset map and packing list, once
}

TEST_F(WatcherTest, MalformedPackagesAreRejectedForGoodOthersAreTriedAgain) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool rejected;
    const char* log;
  };
  const Case cases[] = {
      {"malformed",
       [this] {
         rewriteAssetMap("malformed", "http://www.smpte-ra.org/schemas/429-9/2007/AM",
                         "urn:x-unknown");
       },
       true, "msg=dcp.upload.failed"},
      {"invalid", [this] { rewriteAssetMap("invalid", "<Id>urn:uuid:", "<Id>"); }, false,
       "msg=validation.error"},
      {"unverified", [this] { std::filesystem::remove(dir_.Path("watch/unverified/reel_2.mxf")); },
       false, "msg=pre.verify.failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.Path("watch"));
    ASSERT_TRUE(dropped(c.name).Write());
    c.spoil();
    Watcher w = watcher();
    const std::string path = dir_.Path(std::string("watch/") + c.name);
    const size_t mark = logs().size();
    const int validations = requests("validator");
    tick(w);
    const int first = requests("validator") - validations;
    tick(w);
    const int second = requests("validator") - validations - first;
    const std::string logs = this->logs().substr(mark);
    EXPECT_EQ(w.Rejected().count(path) > 0, c.rejected);
    EXPECT_FALSE(w.Uploaded().at(path));
    EXPECT_TRUE(anyLine(logs, {c.log})) << logs;
    if (c.rejected) {
      EXPECT_TRUE(anyLine(logs, {"msg=dcp.upload.failed", " dcp=" + path, "malformed DCP"}));
      EXPECT_EQ(first, 1);
      EXPECT_EQ(second, 0) << "a rejected package is never tried again";
    } else {
      EXPECT_EQ(countOf(logs, c.log), 2) << "tried again at the next tick";
      EXPECT_EQ(second, first);
    }
  }
}

TEST_F(WatcherTest, APackageAnotherWatcherHoldsIsLeftUntilItIsFree) {
  ASSERT_TRUE(dropped("Feature_FTR").Write());
  const std::string path = dir_.Path("watch/Feature_FTR");
  Watcher w = watcher();
  {
    auto held = base::LockFile(path, false);  // as the other watcher holds it
    ASSERT_TRUE(held) << held.error().What();
    tick(w);
    EXPECT_TRUE(anyLine(logs(), {"msg=dcp.claimed.elsewhere", " dcp=" + path}));
    EXPECT_EQ(requests("validator"), 0);
    EXPECT_FALSE(w.Uploaded().at(path));
  }
  tick(w);
  EXPECT_TRUE(w.Uploaded().at(path)) << logs();
  EXPECT_EQ(stats()["chunkPuts"], 4);
}

TEST_F(WatcherTest, AnUnreadableWatchedFolderEndsOnlyThatTick) {
  Watcher w = watcher();
  tick(w);
  EXPECT_TRUE(anyLine(logs(), {"level=ERROR", "msg=read.directory.failed",
                               " directory=" + dir_.Path("watch"), "no such file or directory"}));
  ASSERT_TRUE(dropped("Late_FTR").Write());
  tick(w);
  EXPECT_TRUE(w.Uploaded().at(dir_.Path("watch/Late_FTR")));
}

}  // namespace
}  // namespace trel::app::upload

/*
 * Checks how package folders are named and filled, comparing real files in a temporary directory
 * instead of mocks. The naming and path map tests call pure functions. The assembly tests share a
 * fixture with two asset files and an empty package directory, run assembleDcp on it, then look at
 * inode numbers and at the log lines caught in memory. The log matters because skipped entries
 * still give a successful status, so only the messages tell a skip from a link.
 */
#include "app/manifest/package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/uuid.hpp"
#include "log/logger.hpp"
#include "testkit/temp_dir.hpp"

namespace mf = trel::app::manifest;
using trel::models::DeliveryAssetMap;

namespace {

const char* kId = "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";

DeliveryAssetMap assetMap(std::string title, std::string id) {
  DeliveryAssetMap m;
  m.AnnotationText = std::move(title);
  m.Id = std::move(id);
  return m;
}

// Two paths with the same inode number on one file system are the same file, which is how a hard
// link is told from a copy. A failed stat gives 0, so comparing with 0 asserts that nothing is
// there.
ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// Each row is title, id and expected folder name. In the row with id "/../../.", all 8 characters
// turn into "_" and the joining "_" makes nine after the X. Dots in a title are kept, since the
// "_" that follows stops the name from being "." or "..".
TEST(FolderName, FollowsTheNamingRule) {
  struct Case {
    std::string title, id, name;
  } cases[] = {
      {"Feature One 2D", kId, "Feature_One_2D_1b9d6bcd"},
      {"a/b c..d", kId, "a_b_c..d_1b9d6bcd"},
      {"Été ☃", kId, "Été_☃_1b9d6bcd"},
      {"Short id", "abc", "Short_id_abc"},
      {"", "", "_"},
      // Ids that are not UUIDs cannot form a path: the folder is always one of the directory.
      {"X", "/../../.", "X_________"},
      {"..", "../x", "..____x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(mf::FolderName(assetMap(c.title, c.id)), c.name);
  }
  std::string name = mf::FolderName(assetMap(std::string(250, 'x'), kId));
  // 200 bytes of title, one "_" and 8 characters of the id make 209.
  EXPECT_EQ(name.size(), 209u);
  EXPECT_EQ(name, std::string(200, 'x') + "_1b9d6bcd");
  // Ids that share their first 8 characters and the same title make one folder.
  EXPECT_EQ(mf::FolderName(assetMap("T", "1b9d6bcd-0000")), mf::FolderName(assetMap("T", kId)));
}

// Members are built in the order declared: dir comes before the paths taken from it, and sink
// before the logger that writes to it.
struct AssembleTest : ::testing::Test {
  trel::testkit::TempDir dir;
  trel::log::MemorySink sink;
  trel::log::Logger logger{sink.sink()};
  std::string assets = dir.Path("assets");
  std::string dcps = dir.Path("dcps");
  const std::string a = "0b4e3a6c-1a2b-4c3d-8e9f-001122334455";
  const std::string b = "9f2c1d3e-4b5a-4c6d-8e7f-112233445566";
  void SetUp() override {
    dir.WriteFile("assets/" + a, "picture");
    dir.WriteFile("assets/" + b, "sound");
    ::mkdir(dcps.c_str(), 0755);
  }
};

TEST_F(AssembleTest, LinksEveryFileAndLeavesExistingOnes) {
  mf::PathMap paths{{a, "reel1/picture.mxf"}, {b, "ASSETMAP.xml"}};
  ASSERT_TRUE(mf::assembleDcp(trel::base::Context::Background(), logger, assets, "Pkg_1b9d6bcd", dcps, paths));
  EXPECT_EQ(inode(dcps + "/Pkg_1b9d6bcd/reel1/picture.mxf"), inode(assets + "/" + a));
  EXPECT_EQ(inode(dcps + "/Pkg_1b9d6bcd/ASSETMAP.xml"), inode(assets + "/" + b));

  // A second run over the same folder must succeed and leave both links alone, logging one line
  // for each.
  ASSERT_TRUE(mf::assembleDcp(trel::base::Context::Background(), logger, assets, "Pkg_1b9d6bcd", dcps, paths));
  size_t count = 0;
  for (const auto& line : sink.Lines())
    count += line.find("msg=\"File already exists in DCP\"") != std::string::npos;
  EXPECT_EQ(count, 2u);
}

// Both assets used with bad paths do exist, so it is the path that gets them refused, while the
// absent id has a good path and fails only for its source. None of the three ends the assembly.
TEST_F(AssembleTest, SkipsMissingSourcesAndPathsLeavingTheFolder) {
  const std::string absent = "00000000-0000-4000-8000-000000000000";
  mf::PathMap paths{{a, "../escape.mxf"}, {b, "/etc/abs.mxf"}, {absent, "missing.mxf"}};
  ASSERT_TRUE(mf::assembleDcp(trel::base::Context::Background(), logger, assets, "Pkg", dcps, paths));
  // "../escape.mxf" would land here if joined to the package directory, and in the place checked
  // next if joined to the package folder.
  EXPECT_EQ(inode(dir.Path("escape.mxf")), 0u);
  EXPECT_EQ(inode(dcps + "/escape.mxf"), 0u);
  EXPECT_EQ(inode(dcps + "/Pkg/etc/abs.mxf"), 0u);
  std::string log = sink.Text();
  EXPECT_NE(log.find("Source file does not exist"), std::string::npos);
  EXPECT_NE(log.find("Refusing to link a path outside of the DCP"), std::string::npos);
}

TEST_F(AssembleTest, FailedLinkEndsTheAssembly) {
  // A regular file already holds the folder's name, so the assembly stops before any link is
  // tried.
  dir.WriteFile("dcps/blocker", "a file where a folder should be");
  auto st = mf::assembleDcp(trel::base::Context::Background(), logger, assets, "blocker", dcps, {{a, "x/picture.mxf"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What().rfind("failed to create directory structure: ", 0), 0u)
      << st.error().What();

  // A directory cannot be hard-linked: the link error names both paths and stops the entries.
  const std::string folderAsset = "22222222-2222-4222-8222-222222222222";
  ::mkdir((assets + "/" + folderAsset).c_str(), 0755);
  // The source passes the existence check, as a directory exists too, so the failure comes from
  // the link call itself and is returned instead of skipped.
  auto denied = mf::assembleDcp(trel::base::Context::Background(), logger, assets, "Pkg", dcps, {{folderAsset, "d.mxf"}});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().What(), "link " + assets + "/" + folderAsset + " " + dcps +
                                       "/Pkg/d.mxf: operation not permitted");
  EXPECT_NE(sink.Text().find("Failed to create link"), std::string::npos);
}

// The id is parsed from upper case, yet the key is lower case, the form asset files are looked up
// by. Two paths share the id, so one entry is left; the test doesn't say which path wins.
TEST(PathMap, SwapsPathsAndIds) {
  DeliveryAssetMap m;
  auto id = trel::base::Uuid::Parse("0B4E3A6C-1A2B-4C3D-8E9F-001122334455").value();
  m.AssetPaths = {{"one.mxf", id}, {"two.mxf", id}};
  auto paths = mf::BuildPathMap(m);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths.begin()->first, "0b4e3a6c-1a2b-4c3d-8e9f-001122334455");
}

/*
 * Checks folder naming, size ordering, file creation, path refusal, JSON decoding and the log form
 * of link records. The file tests work on real files in a temporary directory, because their
 * results depend on what stat and the file system report. The fixture holds one small map with a
 * 1000-byte asset and an empty one in a sub-directory, and tests alter the disk or the map step by
 * step, so the order of statements within them matters. The naming and refusal tests run through
 * tables whose `why` text identifies a failing row.
 */
#include "models/trel_link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testkit/temp_dir.hpp"

namespace trel::models {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The expected names pin the order of the clean-up steps: three blanks give "_", yet three dots
// are stripped to nothing and give "untitled". In the over-long row 300 letters are cut to 220
// before "-abc" is added.
TEST(TrelLinkFolderNameTest, Table) {
  const std::string long300(300, 'x');
  const struct {
    const char* why;
    std::string title;
    std::string id;
    std::string want;
  } cases[] = {
      {"example", "My Film: Part 2", "0f3a92c1-7d2e-4a1b-9c3d-111111111111",
       "My_Film__Part_2-0f3a92c1"},
      {"empty title", "", "abc-def", "untitled-abc"},
      {"dots only", "...", "abc-def", "untitled-abc"},
      {"blanks only", "   ", "abc-def", "_-abc"},
      {"trailing dots", "Film...", "abc", "Film-abc"},
      {"reserved and control", "a<b>c\"d/e\\f|g?h*i\tj\x01k", "id", "a_b_c_d_e_f_g_h_i_j_k-id"},
      {"runs of blanks", "a   b  c", "id", "a_b_c-id"},
      {"no dash in id", "T", "plainid", "T-plainid"},
      {"over-long", long300, "abc-1", std::string(220, 'x') + "-abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TrelLinkAssetMap m{.Id = c.id, .AnnotationText = c.title};
    EXPECT_EQ(m.FolderName(), c.want);
    // The trailing slash of "/dest/" must not be doubled in the result.
    EXPECT_EQ(m.DirPath("/dest/"), "/dest/" + c.want);
  }
}

TEST(TrelLinkAssetMapTest, SortedAssetsIsStableByAscendingSize) {
  TrelLinkAssetMap m;
  // Two pairs of equal sizes, 30 and 10, are listed apart, so an unstable sort could swap "b" with
  // "d" or "a" with "c". Only the first element spells out std::pair; the others take their type
  // from it.
  for (auto [id, size] : {std::pair{"a", 30}, {"b", 10}, {"c", 30}, {"d", 10}, {"e", 0}}) {
    m.Assets.push_back(TrelLinkAsset{.Id = id, .Size = size});
  }
  std::vector<std::string> ids;
  for (const auto& a : m.SortedAssets()) ids.push_back(a.Id);
  EXPECT_THAT(ids, ElementsAre("e", "b", "d", "a", "c"));
  EXPECT_EQ(m.Assets[0].Id, "a") << "the record's own list is left as it was";
}

class TrelLinkFilesTest : public ::testing::Test {
 protected:
  // Id "m1-x" is cut at its dash, which gives the folder "Film-m1" used throughout. The empty
  // asset shows that size 0 still needs a file.
  TrelLinkAssetMap map_{.Id = "m1-x",
                        .AnnotationText = "Film",
                        .Assets = {
                            TrelLinkAsset{.Id = "a1", .Path = "video.mxf", .Size = 1000},
                            TrelLinkAsset{.Id = "a2", .Path = "sub/ASSETMAP.xml", .Size = 0},
                        }};
  // Must stay declared before `folder_`, whose initializer uses it; members are initialized in
  // order of declaration.
  testkit::TempDir dir_;
  std::string folder_ = dir_.Path("Film-m1");
};

TEST_F(TrelLinkFilesTest, AllocateSizesEveryTemporaryFile) {
  // A leftover temporary file of another length is grown or cut to the asset's size.
  dir_.WriteFile("Film-m1/a2.tmp", "leftover");
  ASSERT_TRUE(map_.AllocateFilesIn(dir_.Root()));
  struct stat st {};
  ASSERT_EQ(stat(folder_.c_str(), &st), 0);
  // The process umask removes bits from the 0755 asked for: a umask of 027 leaves 0750. It can
  // only be read by setting it, so the lambda sets 0 and puts the old value back at once.
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  ASSERT_EQ(stat((folder_ + "/a1.tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1000);
  // The eight bytes of "leftover" are cut to none, while a1.tmp did not exist and was grown to
  // 1000.
  ASSERT_EQ(stat((folder_ + "/a2.tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(map_.TempPath(dir_.Root(), map_.Assets[0]).value(), folder_ + "/a1.tmp");
}

TEST_F(TrelLinkFilesTest, AllocateLeavesOutAFileAlreadyInPlace) {
  dir_.WriteFile("Film-m1/video.mxf", std::string(1000, 'v'));
  ASSERT_TRUE(map_.AllocateFilesIn(dir_.Root()));
  // video.mxf already has its 1000 bytes, so a1 gets no temporary file; a2 does, since
  // sub/ASSETMAP.xml is missing.
  EXPECT_NE(access((folder_ + "/a1.tmp").c_str(), F_OK), 0);
  EXPECT_EQ(access((folder_ + "/a2.tmp").c_str(), F_OK), 0);
  // Five bytes instead of 1000: the same asset now needs its temporary file again.
  dir_.WriteFile("Film-m1/video.mxf", "short");
  ASSERT_TRUE(map_.AllocateFilesIn(dir_.Root()));
  EXPECT_EQ(access((folder_ + "/a1.tmp").c_str(), F_OK), 0)
      << "a file of another size is not in place";
}

TEST_F(TrelLinkFilesTest, FullyCreatedNeedsEveryFileAtItsSize) {
  EXPECT_FALSE(map_.IsFullyCreatedIn(dir_.Root()).value()) << "nothing there";
  dir_.WriteFile("Film-m1/video.mxf", std::string(1000, 'v'));
  EXPECT_FALSE(map_.IsFullyCreatedIn(dir_.Root()).value()) << "one missing";
  dir_.WriteFile("Film-m1/sub/ASSETMAP.xml", "x");
  EXPECT_FALSE(map_.IsFullyCreatedIn(dir_.Root()).value()) << "one of another size";
  // An empty file satisfies an asset of size 0, whereas a missing one did not.
  dir_.WriteFile("Film-m1/sub/ASSETMAP.xml", "");
  EXPECT_TRUE(map_.IsFullyCreatedIn(dir_.Root()).value());

  // A file where a folder should be is neither missing nor of a size: the look-up fails.
  map_.Assets[1].Path = "video.mxf/inner";
  // video.mxf is still in place, so the first asset passes and the loop reaches the second, where
  // stat fails with ENOTDIR instead of ENOENT.
  auto r = map_.IsFullyCreatedIn(dir_.Root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "stat " + folder_ + "/video.mxf/inner: not a directory");
}

// The rows attack the three outside values in turn: the asset path, the asset id and the map id.
// "sub/../../escape" starts inside the folder but cleans to "../escape", and "x/.." cancels the
// folder name itself.
TEST_F(TrelLinkFilesTest, NamesLeadingOutOfThePackageFolderAreRefused) {
  const struct {
    const char* why;
    std::string mapId, assetId, path;
  } cases[] = {
      {"parent path", "m1", "a1", "../escape"},
      {"absolute path", "m1", "a1", "/etc/passwd"},
      {"cleaned out", "m1", "a1", "sub/../../escape"},
      {"the folder itself", "m1", "a1", "."},
      {"id leading out", "m1", "../../escape", "ok"},
      {"map id leading out", "x/../../..", "a1", "ok"},
      {"map id onto the destination", "x/..", "a1", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new directory for each row, so the count of entries below concerns this row alone.
    testkit::TempDir dir;
    TrelLinkAssetMap m{.Id = c.mapId,
                       .AnnotationText = "T",
                       .Assets = {{.Id = c.assetId, .Path = c.path, .Size = 5}}};
    auto location = m.Location(dir.Root(), m.Assets[0]);
    auto temp = m.TempPath(dir.Root(), m.Assets[0]);
    auto alloc = m.AllocateFilesIn(dir.Root());
    auto created = m.IsFullyCreatedIn(dir.Root());
    // One refusal is enough: a bad path fails `Location` only and a bad asset id fails `TempPath`
    // only, while a bad map id fails both. `AllocateFilesIn` asks for both paths and so must fail
    // in every row.
    EXPECT_TRUE(!location || !temp);
    EXPECT_FALSE(alloc);
    // Either outcome is accepted: an error when `Location` refuses, or plain false when only the
    // asset id is bad and the file "ok" is just missing.
    EXPECT_FALSE(created.value_or(false));
    // Takes the error from whichever call refused; reading the error of a successful result is
    // avoided.
    const base::Error err = !location ? location.error() : temp.error();
    EXPECT_THAT(err.What(), HasSubstr("refusing asset " + c.assetId));
    // Nothing was written, not even the package folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Root()), {}), 0);
    EXPECT_NE(access(dir.Path("../escape").c_str(), F_OK), 0);
  }
}

TEST(TrelLinkJsonTest, DecodesByGoRules) {
  // Covers an unknown key, a null array element, a null array and absent keys in one document.
  auto j = nlohmann::json::parse(R"({
    "usageId": "u1", "extra": 5,
    "assetDetails": [
      {"id": "m1", "annotationText": "T", "size": 12, "assets": [
        {"id": "a1", "path": "p", "hash": "h", "size": 12, "type": "t", "downloadLink": "https://c/x?sig=s"},
        null
      ]},
      {"id": "m2", "assets": null}
    ]})");
  auto u = j.get<TrelLinkUsage>();
  EXPECT_EQ(u.UsageId, "u1");
  ASSERT_EQ(u.AssetDetails.size(), 2u);
  ASSERT_EQ(u.AssetDetails[0].Assets.size(), 2u);
  EXPECT_EQ(u.AssetDetails[0].Assets[0].DownloadLink, "https://c/x?sig=s");
  // The null element is kept as a zero record instead of being skipped, hence the two assets
  // counted above.
  EXPECT_EQ(u.AssetDetails[0].Assets[1].Id, "");
  EXPECT_TRUE(u.AssetDetails[1].Assets.empty());

  // Three wrong types: a number for text, an object for an array, and text for a number two levels
  // down, which shows that nested errors reach the caller.
  EXPECT_THROW(nlohmann::json::parse(R"({"usageId": 5})").get<TrelLinkUsage>(),
               nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json::parse(R"({"assetDetails": {}})").get<TrelLinkUsage>(),
               nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json::parse(R"({"assetDetails": [{"size": "1"}]})").get<TrelLinkUsage>(),
               nlohmann::json::exception);

  // Encoding gives the service's member order and decodes back to the same record.
  nlohmann::ordered_json out = u;
  // The first 40 characters end inside the first map's id, enough to show "usageId" ahead of
  // "assetDetails"; sorted keys would reverse them.
  EXPECT_EQ(out.dump().substr(0, 40), R"({"usageId":"u1","assetDetails":[{"id":"m)");
  EXPECT_EQ(nlohmann::json::parse(out.dump()).get<TrelLinkUsage>().AssetDetails[0].Assets[0].Hash,
            "h");
}

// The whole text is compared, so a field added to the log form must be added here too. The link
// keeps its host and path and loses everything after "?".
TEST(TrelLinkJsonTest, LogFormKeepsSignaturesOut) {
  TrelLinkUsage u{
      .UsageId = "u1",
      .AssetDetails = {{.Id = "m1",
                        .AnnotationText = "T",
                        .Size = 3,
                        .Assets = {{.Id = "a",
                                    .Path = "p",
                                    .Hash = "h",
                                    .Size = 3,
                                    .Type = "t",
                                    .DownloadLink = "https://cdn/f?X-Signature=secret"}}}}};
  EXPECT_EQ(FormatForLog(u),
            "{UsageId:u1 AssetDetails:[{Id:m1 AnnotationText:T Size:3 Assets:[{Id:a Path:p Hash:h "
            "Size:3 Type:t "
            "DownloadLink:https://cdn/f?REDACTED}]}]}");
  // An empty usage prints its field names with nothing between the brackets.
  EXPECT_EQ(FormatForLog(TrelLinkUsage{}), "{UsageId: AssetDetails:[]}");
}

}  // namespace
}  // namespace trel::models

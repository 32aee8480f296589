/*
 * Pins down where the two lookups differ and which directory entries make isDCPDir say yes. Each
 * table row gets a temporary directory of its own, which make() fills with entries of the wanted
 * kind before the call under test, so that no row can influence another. SCOPED_TRACE names the
 * row in a failure message.
 */
#include "helpers/asset_map.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit/temp_dir.hpp"

namespace trel::helpers {
namespace {

using testkit::TempDir;

enum class Entry { kNone, kFile, kDir, kLoop, kLinkToDir };

// An ASSERT that fails here ends only make(), not the test that called it. kLinkToDir also creates
// a directory named "target" beside the entry, so it can be used once per temporary directory.
void make(const TempDir& tmp, const std::string& name, Entry kind) {
  std::string p = tmp.Path(name);
  switch (kind) {
    case Entry::kNone:
      break;
    case Entry::kFile:
      tmp.WriteFile(name, "<AssetMap/>");
      break;
    case Entry::kDir:
      ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
      break;
    case Entry::kLoop:
      ASSERT_EQ(::symlink(p.c_str(), p.c_str()), 0);
      break;  // stat fails: ELOOP
    case Entry::kLinkToDir:
      ASSERT_EQ(::mkdir(tmp.Path("target").c_str(), 0755), 0);
      ASSERT_EQ(::symlink(tmp.Path("target").c_str(), p.c_str()), 0);
      break;
  }
}

// A link to itself exists but cannot be followed, so its lookup fails with something other than
// "not found": FindAssetMap keeps ASSETMAP.xml with that error, while findAssetMap moves on to
// ASSETMAP.
TEST(FindAssetMap, BothLookups) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): five rows, laid out to read
    const char* name;
    Entry xml, plain;
    const char* upload;  // FindAssetMap's path and whether its lookup failed
    bool uploadFails;
    const char* verify;  // findAssetMap's
    bool verifyFails;
  } cases[] = {
      {"both present", Entry::kFile, Entry::kFile, "ASSETMAP.xml", false, "ASSETMAP.xml", false},
      {"only plain", Entry::kNone, Entry::kFile, "ASSETMAP", false, "ASSETMAP", false},
      {"neither", Entry::kNone, Entry::kNone, "ASSETMAP", true, "ASSETMAP", true},
      {"xml directory counts", Entry::kDir, Entry::kNone, "ASSETMAP.xml", false, "ASSETMAP.xml",
       false},
      {"xml unusable", Entry::kLoop, Entry::kFile, "ASSETMAP.xml", true, "ASSETMAP", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    make(tmp, "ASSETMAP.xml", c.xml);
    make(tmp, "ASSETMAP", c.plain);
    AssetMapLookup up = FindAssetMap(tmp.Root());
    EXPECT_EQ(up.path, tmp.Path(c.upload));
    EXPECT_EQ(!up.status, c.uploadFails);
    AssetMapLookup ver = findAssetMap(tmp.Root());
    EXPECT_EQ(ver.path, tmp.Path(c.verify));
    EXPECT_EQ(!ver.status, c.verifyFails);
  }
  TempDir tmp;
  AssetMapLookup none = findAssetMap(tmp.Root());
  ASSERT_FALSE(none.status);
  EXPECT_EQ(none.status.error().What(),
            "stat " + tmp.Path("ASSETMAP") + ": no such file or directory");
  EXPECT_TRUE(base::Is(none.status.error(), base::ErrNotExist));
}

// The name must match in exact case, and the entry itself is judged, not what a link leads to: a
// link to a directory and a link to itself both count, a real directory does not.
TEST(IsDCPDir, Entries) {
  struct Case {
    const char* name;
    Entry kind;
    bool want;
  } cases[] = {
      {"ASSETMAP", Entry::kFile, true},      {"ASSETMAP.xml", Entry::kFile, true},
      {"ASSETMAP", Entry::kDir, false},      {"assetmap.xml", Entry::kFile, false},
      {"ASSETMAP.XML", Entry::kFile, false}, {"ASSETMAP.xml", Entry::kLinkToDir, true},
      {"ASSETMAP", Entry::kLoop, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    make(tmp, c.name, c.kind);
    EXPECT_EQ(isDCPDir(tmp.Root()), c.want);
  }
  TempDir tmp;
  // A path that cannot be listed, whether missing or a plain file, gives false.
  EXPECT_FALSE(isDCPDir(tmp.Path("missing")));
  EXPECT_FALSE(isDCPDir(tmp.WriteFile("file", "x")));
}

}  // namespace
}  // namespace trel::helpers

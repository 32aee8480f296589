#include "verify/report.hpp"

#include <gtest/gtest.h>

namespace trel::verify {
namespace {

VerificationFailure failure(int n) {
  return {fmt::format("id-{}", n), fmt::format("reel{}.mxf", n), fmt::format("Size: {}", n * 10),
          fmt::format("Size: {}", n)};
}

TEST(RenderReport, Texts) {
  struct Case {
    const char* name;
    VerifyResult result;
    std::string want;
  } cases[] = {
      {"good", {}, "── MyDCP\n   ╰─ OK\n"},
      {"one mismatch",
       {{failure(1)}, std::nullopt},
       "── MyDCP\n"
       "   ╰─ Hash Mismatches: 1\n"
       "      ╰─ AssetID: id-1\n"
       "         ├─ Path: reel1.mxf\n"
       "         ├─ Expected: Size: 10\n"
       "         ╰─ Actual: Size: 1\n"},
      {"three mismatches",
       {{failure(1), failure(2), failure(3)}, std::nullopt},
       "── MyDCP\n"
       "   ╰─ Hash Mismatches: 3\n"
       "      ├─ AssetID: id-1\n"
       "      │  ├─ Path: reel1.mxf\n"
       "      │  ├─ Expected: Size: 10\n"
       "      │  ╰─ Actual: Size: 1\n"
       "      ├─ AssetID: id-2\n"
       "      │  ├─ Path: reel2.mxf\n"
       "      │  ├─ Expected: Size: 20\n"
       "      │  ╰─ Actual: Size: 2\n"
       "      ╰─ AssetID: id-3\n"
       "         ├─ Path: reel3.mxf\n"
       "         ├─ Expected: Size: 30\n"
       "         ╰─ Actual: Size: 3\n"},
      {"error without failures",
       {{}, base::Error::New("stat /p/a.mxf: no such file or directory")},
       "── MyDCP\n   ╰─ Error: stat /p/a.mxf: no such file or directory\n"},
      {"failures then an error, multi-line error",
       {{failure(1)}, base::Join({base::Error::New("first"), base::Error::New("second")})},
       "── MyDCP\n"
       "   ├─ Hash Mismatches: 1\n"
       "   │  ╰─ AssetID: id-1\n"
       "   │     ├─ Path: reel1.mxf\n"
       "   │     ├─ Expected: Size: 10\n"
       "   │     ╰─ Actual: Size: 1\n"
       "   ╰─ Error: first; second\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderReport("MyDCP", c.result), c.want);
  }
}

TEST(RenderTree, SeveralTopItemsAndDeepLevels) {
  std::vector<TreeItem> top = {
      {"a", {{"a1", {{"a1x", {}}}}, {"a2", {}}}}, {"b", {}}, {"c", {{"c1", {}}}}};
  EXPECT_EQ(RenderTree(top),
            "╭─ a\n"
            "│  ├─ a1\n"
            "│  │  ╰─ a1x\n"
            "│  ╰─ a2\n"
            "├─ b\n"
            "╰─ c\n"
            "   ╰─ c1\n");
  EXPECT_EQ(RenderTree({}), "");
}

}  // namespace
}  // namespace trel::verify

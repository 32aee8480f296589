/*
 * Compares the rendered reports with complete expected texts, so that each connector, blank and
 * line break counts. The tables run from an empty result through failures to errors, for the tree
 * as well as for the JSON form, and one test feeds in values made to look like extra report lines.
 * RenderTree() is also called directly, for shapes that a single package's report does not
 * produce.
 */
#include "verify/report.hpp"

#include <gtest/gtest.h>

namespace trel::verify {
namespace {

// Makes a failure whose texts all follow from `n`: for 2 these are "id-2", "reel2.mxf", "Size: 20"
// expected and "Size: 2" found. The remaining members keep their defaults.
VerificationFailure failure(int n) {
  return {fmt::format("id-{}", n), fmt::format("reel{}.mxf", n), fmt::format("Size: {}", n * 10),
          fmt::format("Size: {}", n)};
}

TEST(RenderReport, Texts) {
  // In the expected texts the bar of an "AssetID" item runs past its children only while another
  // asset follows; below the last one there are blanks instead.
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

// Text from a document cannot add a line to the report: a line that read like another package's
// "OK" could hide this package's failure.
TEST(RenderReport, ValuesFromDocumentsStayOnTheirLine) {
  // The id holds line breaks and a whole "OK" line of another package, and the hash an escape
  // sequence that erases a terminal line. Printed raw, they would alter what the reader sees.
  VerificationFailure forged{"id-1\n── Other\n   ╰─ OK", "reel\r.mxf", "AAA=\n\x1b[2K", "BBB=\t"};
  // The same line break comes out in two ways: as a visible \n in the name and the values, but as
  // "; " in the error, where it separates causes.
  EXPECT_EQ(RenderReport("My\nDCP", {{forged}, base::Error::New("asset x\ny: \x7f")}),
            "── My\\nDCP\n"
            "   ├─ Hash Mismatches: 1\n"
            "   │  ╰─ AssetID: id-1\\n── Other\\n   ╰─ OK\n"
            "   │     ├─ Path: reel\\r.mxf\n"
            "   │     ├─ Expected: AAA=\\n\\x1b[2K\n"
            "   │     ╰─ Actual: BBB=\\t\n"
            "   ╰─ Error: asset x; y: \\x7f\n");
}

TEST(RenderJSONReport, OneLineWithTheMembersInOrder) {
  // Gives no kind, and the expected JSON shows "hash" for it, so this also pins the default.
  VerificationFailure hash{"id-h", "reel/a.mxf", "AAA=", "BBB=", 10, "AAA="};
  // The texts "Size: 10" and "Size: 9" must not reach the JSON: for this kind the numbers 10 and 9
  // are written in their place.
  VerificationFailure size{"id-s", "s.mxf", "Size: 10", "Size: 9", 10, "x", FailureKind::kSize, 9};
  VerificationFailure fifo{"id-f", "odd.mxf", "regular file",    "not a regular file",
                           10,     "x",       FailureKind::kType};
  VerificationFailure gone{"id-g", "gone.mxf", "Size: 5", "missing", 5, "y", FailureKind::kMissing};
  struct Case {
    const char* name;
    VerifyResult result;
    std::vector<std::string> fixed;
    bool ok;
    std::optional<base::Error> error;
    std::string want;
  } cases[] = {
      {"good",
       {},
       {},
       true,
       std::nullopt,
       R"({"package":"/p","ok":true,"error":null,"failures":[],"fixed":[]})"
       "\n"},
      {"checked to the end: the failures of every kind say what is wrong",
       {{hash, size, fifo, gone}, std::nullopt},
       {},
       false,
       std::nullopt,
       R"({"package":"/p","ok":false,"error":null,"failures":[)"
       R"({"asset":"id-h","path":"reel/a.mxf","kind":"hash","expected":"AAA=","actual":"BBB="},)"
       R"({"asset":"id-s","path":"s.mxf","kind":"size","expected":10,"actual":9},)"
       R"({"asset":"id-f","path":"odd.mxf","kind":"type","expected":"regular file","actual":"not a regular file"},)"
       R"({"asset":"id-g","path":"gone.mxf","kind":"missing","expected":"Size: 5","actual":"missing"}],"fixed":[]})"
       "\n"},
      {"repaired",
       {{hash}, std::nullopt},
       {"id-h"},
       true,
       std::nullopt,
       R"({"package":"/p","ok":true,"error":null,"failures":[{"asset":"id-h","path":"reel/a.mxf","kind":"hash",)"
       R"("expected":"AAA=","actual":"BBB="}],"fixed":["id-h"]})"
       "\n"},
      {"an error of several lines, quoted",
       {{}, base::Error::New("x")},
       {},
       false,
       base::Error::New("could not parse \"<pkl>\" & more\nsecond"),
       R"({"package":"/p","ok":false,"error":"could not parse \"\u003cpkl\u003e\" \u0026 more\nsecond",)"
       R"("failures":[],"fixed":[]})"
       "\n"},
  };
  // The "repaired" case passes `ok` as true together with a failure, which must stay listed beside
  // the repaired asset.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderJSONReport("/p", c.result, c.fixed, c.ok, c.error), c.want);
  }
}

TEST(RenderTree, SeveralTopItemsAndDeepLevels) {
  // Three top items bring out the "╭─" corner, which a report with its single root never shows.
  // "a1x" lies below two ancestors that both have later siblings and so gets two bars, while "c1"
  // lies below the last item and gets blanks.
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
  // No items give an empty string, without even a line break.
  EXPECT_EQ(RenderTree({}), "");
}

}  // namespace
}  // namespace trel::verify

#include "helpers/url.hpp"

#include <gtest/gtest.h>

namespace trel::helpers {
namespace {

TEST(JoinURLPath, OneSlashBetweenSegmentsAfterTheBasePath) {
  struct Case {
    std::string base;
    std::vector<std::string_view> segments;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://h", {"manifest-status"}, "https://h/manifest-status"},
      {"https://h/", {"/manifest-status"}, "https://h/manifest-status"},
      {"https://h/api/", {"/v1/", "/uploads"}, "https://h/api/v1/uploads"},
      {"https://h/api", {"asset", "0b7c", "download-url"}, "https://h/api/asset/0b7c/download-url"},
      {"https://h/api?client_id=7",
       {"v1", "compositions"},
       "https://h/api/v1/compositions?client_id=7"},
      {"https://h/a", {"", "b"}, "https://h/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(JoinURLPath(c.base, c.segments), c.want);
  }
}

TEST(CanonicalHeaderKey, CapitalisesEachDashSeparatedWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"}, {"CONTENT-LENGTH", "Content-Length"},
      {"x-api-KEY", "X-Api-Key"},       {"range", "Range"},
      {"bad name", "bad name"},         {"a--b", "A--B"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(RedactURL, MasksOnlyThePassword) {
  EXPECT_EQ(RedactURL("https://user:s3cret@h:8443/x?p=q"), "https://user:***@h:8443/x?p=q");
  EXPECT_EQ(RedactURL("https://user:s3cret@h/x", "xxxxx"), "https://user:xxxxx@h/x");
  EXPECT_EQ(RedactURL("https://user@h/x"), "https://user@h/x");
  EXPECT_EQ(RedactURL("https://h/x@y:z"), "https://h/x@y:z");
  EXPECT_EQ(RedactURL("not a url"), "not a url");
}

TEST(URL, ParsesPartsAndRoundTrips) {
  auto u = URL::Parse("ftp://us%40er:p%3Ass@127.0.0.1:2121/Content/My%20Film?x=1#frag");
  ASSERT_TRUE(u) << u.error().What();
  EXPECT_EQ(u->Scheme, "ftp");
  EXPECT_EQ(u->User, "us@er");
  EXPECT_EQ(u->Password, "p:ss");
  EXPECT_TRUE(u->HasPassword);
  EXPECT_EQ(u->Host, "127.0.0.1:2121");
  EXPECT_EQ(u->Hostname(), "127.0.0.1");
  EXPECT_EQ(u->Port(), "2121");
  EXPECT_EQ(u->Path, "/Content/My Film");
  EXPECT_EQ(u->RawQuery, "x=1");
  EXPECT_EQ(u->String(), "ftp://us%40er:p%3Ass@127.0.0.1:2121/Content/My%20Film?x=1");
  EXPECT_EQ(u->Redacted(), "ftp://us%40er:xxxxx@127.0.0.1:2121/Content/My%20Film?x=1");
  EXPECT_EQ(*URL::Parse(u->String()), *u);
  auto v6 = URL::Parse("http://[::1]:80/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "80");
}

TEST(URL, RefusesWhatIsNotAnAbsoluteURL) {
  for (const char* bad : {"/just/a/path", "http://", "http://h/%zz", "http://h/\n", "://h/x"}) {
    SCOPED_TRACE(bad);
    auto u = URL::Parse(bad);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().What().rfind("parse \"", 0), 0u);
  }
}

TEST(URL, EscapesSegmentsAndQueries) {
  EXPECT_EQ(PathEscape("abc?x=1/y z"), "abc%3Fx=1%2Fy%20z");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  // Ids as one segment: nothing in them starts a query or another segment, dots included.
  EXPECT_EQ(PathSegment("abc?x=1"), "abc%3Fx=1");
  EXPECT_EQ(PathSegment("a/b"), "a%2Fb");
  EXPECT_EQ(PathSegment(".."), "%2E%2E");
  EXPECT_EQ(PathSegment("a..b"), "a..b");
}

// Links with blanks (the service hands such links out for file names with blanks) are taken as a
// browser takes them; the host and escapes already made stay as they are.
TEST(EscapeLenient, EncodesWhatCannotStandInAURL) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"https://cdn.example/pkg/My File.mxf?sig=a b",
       "https://cdn.example/pkg/My%20File.mxf?sig=a%20b"},
      {"https://cdn.example/été/{x}|^`\"<>\\",
       "https://cdn.example/%C3%A9t%C3%A9/%7Bx%7D%7C%5E%60%22%3C%3E%5C"},
      {"https://cdn.example/a%20b?x=%2F", "https://cdn.example/a%20b?x=%2F"},
      {"https://cdn.example", "https://cdn.example"},
      {"https://cdn.example?q=1 2", "https://cdn.example?q=1%202"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeLenient(c.in), c.want);
  }
}

}  // namespace
}  // namespace trel::helpers

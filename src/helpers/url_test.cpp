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

}  // namespace
}  // namespace trel::helpers

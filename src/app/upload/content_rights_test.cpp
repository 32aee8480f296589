// Rights assignment after an upload, against the upload services' Tessary and Pellum.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "app/upload/upload_test_support.hpp"

namespace trel::app::upload {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::anyLine;
using testsupport::kClientId;
using testsupport::kNorthlight;

// The lambda takes an unsigned char because std::toupper is undefined for negative values other
// than EOF, which a plain char may hold.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Uploads a package first and assigns rights in a second upload, so the tests see the assignment
// apart from the transfer.
class ContentRightsTest : public testsupport::UploadScene {
 protected:
  // A package of three compositions, uploaded once without an assignee; their bare ids.
  std::vector<std::string> uploaded(const std::string& name) {
    auto& b = smpte(name, {100}, 0);
    std::vector<std::string> ids;
    // substr(9) cuts the nine-character prefix from the id AddCPL returns; the rights requests and
    // jobs use the bare form.
    for (int i = 1; i <= 3; ++i)
      ids.push_back(b.AddCPL(name + " reel " + std::to_string(i)).substr(9));
    EXPECT_TRUE(b.Write());
    EXPECT_TRUE(upload(options(b.dir()))) << logs();
    return ids;
  }
};

TEST_F(ContentRightsTest, AssigneesAndTheRightsTheyAlreadyHold) {
  // `held` and `assigned` are indexes into the package's three compositions. In the cases that
  // succeed they share none and together cover all three.
  struct Case {
    const char* name;
    std::string assignee;
    std::vector<int> held;      // compositions the company already has rights to
    std::vector<int> assigned;  // what the one job lists; empty: no job
    bool searched;
    const char* error;  // "" for success
  };
  const Case cases[] = {
      {"upper-case UUID is searched", upper(kNorthlight), {}, {0, 1, 2}, true, ""},
      {"company name", "Northlight Pictures", {}, {0, 1, 2}, true, ""},
      {"one of three held", kNorthlight, {1}, {0, 2}, false, ""},
      {"all held", kNorthlight, {0, 1, 2}, {}, false, ""},
      {"two companies match",
       "Harbour",
       {},
       {},
       true,
       "company not found OR multiple companies found"},
      {"no company matches",
       "Nobody",
       {},
       {},
       true,
       "company not found OR multiple companies found"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own package, so rights granted in one do not show up in the next. n is
    // raised here, which is why the options below use n - 1: the first case uses "pkg0" in both
    // places.
    const std::vector<std::string> cpls = uploaded("pkg" + std::to_string(n++));
    for (int h : c.held) services_.Grant(cpls[static_cast<size_t>(h)], kNorthlight);
    // The log and the services' counters run on through all cases, so each case compares against
    // what was there before its own upload.
    const size_t mark = logs().size();
    const nlohmann::json before = stats();
    UploaderOptions o = options(dir_.Path("pkg" + std::to_string(n - 1)));
    o.AssigneeID = c.assignee;
    auto st = upload(o);
    const std::string logs = this->logs().substr(mark);
    const nlohmann::json after = stats();
    EXPECT_THAT(logs, HasSubstr("msg=dcp.already.uploaded"))
        << "rights follow an earlier upload too";
    // The default of 0 covers a counter that is absent because no such request has been made yet.
    const int checks = after["requests"].value("content-rights", 0) -
                       before["requests"].value("content-rights", 0);
    const int searches =
        after["requests"].value("companies", 0) - before["requests"].value("companies", 0);
    EXPECT_EQ(searches, c.searched ? 1 : 0);
    EXPECT_EQ(anyLine(logs, {"msg=assignee.not.uuid"}), c.searched);
    if (*c.error != '\0') {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
      EXPECT_THAT(logs, HasSubstr("msg=error.assigning.package"));
      // The assignee is resolved before the first check, so a failed search leaves the
      // compositions unasked.
      EXPECT_EQ(checks, 0);
      continue;
    }
    ASSERT_TRUE(st) << st.error().What();
    // One check for each composition, whether or not the company holds it.
    EXPECT_EQ(checks, 3);
    const std::string check = "GET /tessary/v2/content-rights?compositionId=" + cpls[0] +
                              "&targetCompanyId=" + kNorthlight;
    EXPECT_NE(std::find(after["targets"].begin(), after["targets"].end(), check),
              after["targets"].end())
        << "queries are form-encoded and sorted by key";
    const size_t jobs = after["jobs"].size() - before["jobs"].size();
    if (c.assigned.empty()) {
      EXPECT_EQ(jobs, 0u);
      EXPECT_THAT(logs, Not(HasSubstr("msg=assign.package.request")));
    } else {
      ASSERT_EQ(jobs, 1u);
      std::vector<std::string> expected;
      for (int a : c.assigned) expected.push_back(cpls[static_cast<size_t>(a)]);
      // Compares order as well: the job keeps the order of the package's compositions, so holding
      // index 1 leaves 0 and then 2.
      EXPECT_THAT(after["jobs"].back()["compositions"], ElementsAreArray(expected));
      EXPECT_THAT(after["jobs"].back()["companies"], ElementsAreArray({std::string(kNorthlight)}));
      EXPECT_TRUE(anyLine(logs, {"msg=assign.package.success",
                                 " assignee=" + std::string(kNorthlight), " Reference=BK-"}));
    }
    if (!c.held.empty()) {
      // The logged value is the whole list in brackets, so it begins with the first two ids
      // whichever composition is held.
      EXPECT_TRUE(anyLine(logs, {"msg=already.assigned", "cpl=\"[" + cpls[0] + " " + cpls[1]}));
    }
    if (c.searched) {
      const std::string search =
          "GET /tessary/v1/companies?client_id=" + std::string(kClientId) + "&q=";
      // Only the start of the target is compared, since the text after q= differs from case to
      // case.
      EXPECT_TRUE(std::any_of(after["targets"].begin(), after["targets"].end(), [&](const auto& t) {
        return t.template get<std::string>().starts_with(search);
      }));
    }
  }
}

// The service reports a matching company but sends no data for it. resolveAssignee goes by the
// size of the list, so this ends like a search with no match, before any rights check.
TEST_F(ContentRightsTest, ACountWithoutDataFindsNoCompany) {
  const std::vector<std::string> cpls = uploaded("pkg");
  services_.CountCompaniesWithoutData(true);
  UploaderOptions o = options(dir_.Path("pkg"));
  o.AssigneeID = "Northlight";
  auto st = upload(o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "company not found OR multiple companies found");
  EXPECT_EQ(requests("content-rights"), 0);
}

TEST_F(ContentRightsTest, ASearchThatFindsAnInvalidCompanyIdAssignsNothing) {
  const std::vector<std::string> cpls = uploaded("pkg");
  for (const char* id :
       {"", "NOT-A-UUID", "../v1/companies", "4F0C2A8E-6B1D-4E3F-9A57-C2D8E1F0B396"}) {
    SCOPED_TRACE(id);
    services_.FailNext("companies", 200,
                       nlohmann::json({{"totalCount", 1}, {"data", {{{"id", id}}}}}).dump());
    UploaderOptions o = options(dir_.Path("pkg"));
    o.AssigneeID = "Northlight";
    auto st = upload(o);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr("gave the invalid company id"));
    EXPECT_THAT(logs(), Not(HasSubstr("msg=assign.package.success")));
  }
  EXPECT_EQ(requests("content-rights"), 0);
  EXPECT_EQ(requests("jobs"), 0);
}

}  // namespace
}  // namespace trel::app::upload

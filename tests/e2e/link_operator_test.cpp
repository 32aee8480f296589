// `trel tl_operator` driven as its program would: one existing usage, JSON lines on standard
// output, error codes in the log.
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>

#include "link_fixture.hpp"

namespace trel::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Splits on newlines and drops them. A trailing newline adds no empty entry, so "a\nb\n" gives two
// lines and the size can be checked as a count of printed lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Sums over every asset of every map in one progress line. Only pass parsed progress lines: the
// lookups on a const json require the keys to exist, which the closing event line does not
// satisfy.
int64_t downloadedBytes(const nlohmann::json& line) {
  int64_t sum = 0;
  for (const auto& m : line["progress"]) {
    for (const auto& a : m["assetDetails"]) sum += a["downloadedBytes"].get<int64_t>();
  }
  return sum;
}

class LinkOperator : public LinkScene {
 protected:
  // Creates the one usage that run() and folder() rely on, so call it after addPackage() and
  // before either of them. The wrapper is needed because a fatal assertion inside startServices()
  // returns only from that function.
  void start(std::vector<std::string> simArgs = {}) {
    ASSERT_NO_FATAL_FAILURE(startServices(std::move(simArgs)));
    usage_ = createAndLoadUsage();
    ASSERT_TRUE(usage_.contains("usageId"));
  }
  tt::ProcessResult run(std::vector<std::string> extra = {}) {
    auto args = operatorArgs(dest(), usage_["usageId"]);
    args.insert(args.end(), extra.begin(), extra.end());
    return trel(args);
  }
  std::string dest() const { return dir_.Path("dest"); }
  // Covers the first asset map only, which is enough while a test adds a single package.
  std::string folder() const {
    return dest() + "/" + usage_["assetDetails"][0].get<models::TrelLinkAssetMap>().FolderName();
  }
  nlohmann::json usage_;
};

TEST_F(LinkOperator, SetupOnlyAllocatesAndPrintsOneProgressLine) {
  addPackage("pkg", {3 * kMiB, 1000}, "Feature");
  ASSERT_NO_FATAL_FAILURE(start());
  auto r = run({"-setup-only"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto lines = linesOf(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  // Compared as raw text because parsing into nlohmann::json sorts the keys and would hide a
  // change in their order.
  EXPECT_THAT(lines[0],
              StartsWith(std::string(
                  R"({"trellinkId":"demo-link","usageId":"usage-1","progress":[{"assetMapId":")")));
  const auto progress = nlohmann::json::parse(lines[0]);
  size_t assets = 0;
  for (const auto& a : progress["progress"][0]["assetDetails"]) {
    EXPECT_EQ(a["downloadedBytes"], 0);
    EXPECT_EQ(a["isVerified"], false);
    ++assets;
  }
  const auto map = usage_["assetDetails"][0].get<models::TrelLinkAssetMap>();
  ASSERT_EQ(assets, map.Assets.size());
  for (const auto& asset : map.Assets) {
    const std::string temp = folder() + "/" + asset.TempName();
    ASSERT_TRUE(std::filesystem::exists(temp)) << temp;
    // The temporary files already have their final size although no byte is reported as
    // downloaded.
    EXPECT_EQ(std::filesystem::file_size(temp), static_cast<uintmax_t>(asset.Size));
  }
  EXPECT_TRUE(std::filesystem::exists(dest() + "/trellink-demo-link.db"));
  // The single creation counted here comes from start().
  EXPECT_EQ(stats()["created"], 1) << "the operator registers no usage";
}

TEST_F(LinkOperator, ResumedRunStartsFromTheRecordedChunksAndCompletes) {
  addPackage("pkg", {20 * kMiB, 600 * kKiB, 100 * kKiB}, "Feature");
  // track_2 is the second size in the list, 600 KiB, which is the amount missing from the second
  // run's first line.
  ASSERT_NO_FATAL_FAILURE(start({"--forbid-once", "pkg/track_2.mxf"}));
  auto first = run();
  EXPECT_EQ(first.exitCode, 1);
  EXPECT_THAT(first.err, HasSubstr("error_code=UNKNOWN_ERROR"));
  EXPECT_THAT(first.err, HasSubstr("AccessDenied"));

  auto second = run();
  ASSERT_EQ(second.exitCode, 0) << second.err;
  const auto lines = linesOf(second.out);
  // At least an opening progress line, a final progress line and the completion event, which is
  // why the final progress is read at size() - 2.
  ASSERT_GE(lines.size(), 3u);
  const auto map = usage_["assetDetails"][0].get<models::TrelLinkAssetMap>();
  EXPECT_EQ(downloadedBytes(nlohmann::json::parse(lines.front())), map.Size - 600 * kKiB)
      << "all but the refused track were recorded by the first run";
  EXPECT_EQ(downloadedBytes(nlohmann::json::parse(lines[lines.size() - 2])), map.Size);
  EXPECT_EQ(lines.back(), R"({"event":"trellink-completed"})");
  // Completion leaves the files in place, and no database or temporary file.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dest())) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tmp") || name.ends_with(".db")) left.push_back(name);
  }
  // The message is evaluated only on failure, so front() is never called on an empty vector.
  EXPECT_TRUE(left.empty()) << left.front();
  for (const auto& asset : map.Assets) {
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(tt::ReadFile(folder() + "/" + asset.Path) == tt::ReadFile(www("pkg/" + asset.Path)))
        << asset.Path;
  }
  // The access log spans both runs, so a third line would mean that the second run fetched a
  // recorded chunk again.
  EXPECT_EQ(accessLines("/pkg/track_1.mxf").size(), 2u) << "20 MiB: two chunks, each fetched once";
}

TEST_F(LinkOperator, ExpiredLinkIsClassified) {
  addPackage("pkg", {10}, "T");
  ASSERT_NO_FATAL_FAILURE(startServices({"--expired"}));
  // Set by hand instead of through start(), which needs a usage from the service. run() reads only
  // the id; folder() would not work here.
  usage_ = nlohmann::json{{"usageId", "usage-1"}};
  auto r = run();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("level=ERROR msg=\"Link Expired Error\""));
  EXPECT_THAT(r.err, HasSubstr("error_code=LINK_EXPIRED"));
  EXPECT_TRUE(r.out.empty()) << r.out;
}

TEST_F(LinkOperator, UnwritableDestinationIsAFilePermissionError) {
  addPackage("pkg", {10}, "T");
  ASSERT_NO_FATAL_FAILURE(start());
  // Without write permission on the parent, the operator cannot create dest inside it.
  ASSERT_EQ(::mkdir(dir_.Path("locked").c_str(), 0555), 0);
  auto args = operatorArgs(dir_.Path("locked/dest"), usage_["usageId"]);
  // The binary goes in first so that setpriv, inserted in front of it, receives it as the command
  // after "--".
  args.insert(args.begin(), envOr("TREL_BIN", "trel"));
  // Root writes anywhere: the operator then runs as nobody, who cannot.
  if (geteuid() == 0)
    args.insert(args.begin(),
                {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  // Calls RunProcess directly because trel() would put the binary ahead of setpriv.
  auto r = tt::RunProcess({.argv = args});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("level=ERROR msg=\"File Permission Error\""));
  EXPECT_THAT(r.err, HasSubstr("error_code=FILE_PERMISSION"));
  EXPECT_THAT(r.err, HasSubstr("permission denied"));
}

}  // namespace
}  // namespace trel::e2e

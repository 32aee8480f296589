// `trel download` of a link from trel-sim's link service, the files served by a real nginx.
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "link_fixture.hpp"

namespace trel::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test adds its packages, starts the services, some with a fault that strikes once, and runs
// the real download command into one destination. The results are then judged from several sides:
// the command's log, the link service's counters, nginx's access log and the files on disk. The
// helpers below find the package folder, whose name ends in a generated suffix, and compare its
// files with the served ones.
class LinkDownload : public LinkScene {
 protected:
  std::string dest() const { return dir_.Path("dest"); }
  // The one package folder of the destination.
  std::string packageFolder() const {
    // Plain files such as the database are passed over, and the first directory listed wins, so
    // this suits only tests with a single package. Without any directory the result is an empty
    // string.
    for (const auto& name : listDir(dest())) {
      if (std::filesystem::is_directory(dest() + "/" + name)) return dest() + "/" + name;
    }
    return "";
  }
  void expectSameFiles(const std::string& package) const {
    // The walk follows the source tree, so a missing or different file is noticed but an extra one
    // in the destination is not.
    for (const auto& e : std::filesystem::recursive_directory_iterator(www(package))) {
      if (!e.is_regular_file() || e.path().filename() == ".title") continue;
      const std::string rel = std::filesystem::relative(e.path(), www(package)).string();
      // Comparing inside EXPECT_TRUE keeps up to 40 MiB of file content out of a failure message;
      // the relative path is printed instead.
      EXPECT_TRUE(tt::ReadFile(e.path().string()) == tt::ReadFile(packageFolder() + "/" + rel))
          << rel;
    }
  }
};

TEST_F(LinkDownload, InterruptedRunResumesWithOneUsageAndNoChunkTwice) {
  addPackage("pkg", {40 * kMiB, 1000}, "Feature One");
  // The small track's first request is refused, which ends the first run after the 40 MiB one.
  ASSERT_NO_FATAL_FAILURE(startServices({"--forbid-once", "pkg/track_2.mxf"}));

  auto first = download(dest());
  EXPECT_EQ(first.exitCode, 1);
  EXPECT_THAT(first.err, HasSubstr("received a 400-series error from the server: AccessDenied"));
  // The database must outlive the failed run, because the second run takes the usage id and the
  // finished chunks from it.
  EXPECT_TRUE(std::filesystem::exists(dest() + "/" + kLink + ".db"));

  auto second = download(dest());
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(stats()["created"], 1) << "the recorded usage is reused";
  // Each run loads the usage once, although only the first creates it.
  EXPECT_EQ(stats()["loaded"], 2);
  // 40 MiB in three ranges, each fetched once over both runs.
  for (const char* range :
       {"bytes=0-16777215", "bytes=16777216-33554431", "bytes=33554432-41943039"}) {
    // 40 MiB is 41943040 bytes: two chunks of 16777216 bytes and a last one of 8388608, which ends
    // at byte 41943039.
    const std::string chunk = std::string("chunk=\"") + range + "\"";
    // The downloadtime field right after the range marks a chunk that was fetched, as opposed to
    // one that was only found in the records.
    EXPECT_EQ(countOf(first.err, chunk + " downloadtime="), 1) << range;
    EXPECT_EQ(countOf(second.err, chunk + " downloadtime="), 0) << range;
    EXPECT_EQ(
        countOf(second.err, "msg=found.chunk") > 0 && second.err.find(chunk) != std::string::npos,
        true)
        << range;
  }
  auto served = accessLines("/pkg/track_1.mxf");
  EXPECT_EQ(served.size(), 3u) << nginx_->AccessLog();
  // Status 206 shows that nginx answered a range and not the whole file.
  for (const auto& line : served) EXPECT_THAT(line, ::testing::StartsWith("206 "));
  EXPECT_EQ(accessLines("/pkg/ASSETMAP.xml").size(), 1u);
  expectSameFiles("pkg");
  EXPECT_THAT(listDir(dest()),
              ElementsAre(std::filesystem::path(packageFolder()).filename().string()))
      << "no database is left";
}

TEST_F(LinkDownload, EmptyAssetGetsAnEmptyFileThatVerifies) {
  addPackage("pkg", {0, 5000}, "Short");
  ASSERT_NO_FATAL_FAILURE(startServices());
  auto r = download(dest());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string empty = packageFolder() + "/track_1.mxf";
  ASSERT_TRUE(std::filesystem::exists(empty));
  // An empty file has no byte that a range could name, so it has to be created without any chunk
  // being fetched.
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
  expectSameFiles("pkg");
  auto verified = trel({"verify", packageFolder()});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
}

TEST_F(LinkDownload, CorruptedChunkFailsTheRunAndTheNextRunRepairsIt) {
  addPackage("pkg", {3000, 1000}, "Film");
  // Only one answer is corrupted, so the second run receives the right bytes.
  ASSERT_NO_FATAL_FAILURE(startServices({"--corrupt-once", "pkg/track_1.mxf"}));
  auto first = download(dest());
  EXPECT_EQ(first.exitCode, 1);
  EXPECT_THAT(first.err, HasSubstr("level=ERROR msg=verification.failed"));
  EXPECT_THAT(first.err,
              ::testing::ContainsRegex(
                  "hash mismatch: expected [^ ]+, got [^ ]+ on asset [0-9a-f-]+:[0-9a-f-]+ at "
                  ".*/track_1.mxf"));
  auto second = download(dest());
  ASSERT_EQ(second.exitCode, 0) << second.err;
  expectSameFiles("pkg");
  // 3000 bytes fit in one chunk, bytes 0 to 2999. A count of 2 means the bad chunk was fetched
  // again and not resumed as finished.
  EXPECT_EQ(stats()["files"]["pkg/track_1.mxf bytes=0-2999"], 2);
}

TEST_F(LinkDownload, FolderNamesFromAwkwardTitles) {
  addPackage("a", {10}, "");
  addPackage("b", {10}, "...");
  addPackage("c", {10}, "   ");
  addPackage("d", {10}, std::string(300, 'x'));
  addPackage("e", {10}, "My Film: Part 2");
  ASSERT_NO_FATAL_FAILURE(startServices());
  auto r = download(dest());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto names = listDir(dest());
  ASSERT_EQ(names.size(), 5u);
  // The empty title and "..." both fall back to "untitled", three blanks become one underscore,
  // 300 characters are cut to 220, and the colon and the blank after it become an underscore each.
  const std::vector<std::string> patterns = {
      "untitled-[0-9a-f]{8}", "untitled-[0-9a-f]{8}", "_-[0-9a-f]{8}",
      std::string(220, 'x') + "-[0-9a-f]{8}", "My_Film__Part_2-[0-9a-f]{8}"};
  for (const auto& pattern : patterns) {
    const std::regex re(pattern);
    // regex_match needs the whole name to fit. The two untitled folders share a pattern and differ
    // only in their suffix, hence the count of 2.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [&](const std::string& n) { return std::regex_match(n, re); }),
              pattern.starts_with("untitled") ? 2 : 1)
        << pattern;
  }
}

TEST_F(LinkDownload, SecondProcessOnTheSameDestinationGivesUpAfterASecond) {
  addPackage("pkg", {10}, "T");
  ASSERT_NO_FATAL_FAILURE(startServices());
  // flock can create the database file but not its folder, so the destination has to exist first.
  ASSERT_EQ(::mkdir(dest().c_str(), 0755), 0);
  const std::string db = dest() + "/" + kLink + ".db";
  // A first process holds the database's lock.
  auto holder = tt::BackgroundProcess::Start({.argv = {"flock", db, "sleep", "30"}},
                                             dir_.Path("flock.out"), dir_.Path("flock.err"));
  ASSERT_TRUE(holder);
  for (int i = 0; i < 100 && !std::filesystem::exists(db); ++i) std::this_thread::sleep_for(20ms);
  // flock creates the file before it takes the lock, so seeing the file is not enough; the short
  // pause gives it time to lock.
  std::this_thread::sleep_for(100ms);

  const auto start = std::chrono::steady_clock::now();
  auto r = download(dest());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("failed to set up database: timeout"));
  EXPECT_GE(took, 1s);
  // The holder sleeps for 30 seconds, so ending within 5 shows that the download gave up and did
  // not wait for the lock to be released.
  EXPECT_LT(took, 5s);
  // The lock comes before the request for a usage, so a run that cannot get it costs none.
  EXPECT_EQ(stats()["created"], 0);
}

}  // namespace
}  // namespace trel::e2e

#include "verify/run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "testkit/dcp_builder.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::verify {
namespace {

using testkit::DCPBuilder;
using testkit::TempDir;

// Runs the command's work with a logger that keeps its lines; the reports go to `out`.
struct Ran {
  base::Status status;
  std::string out;
  std::vector<std::string> lines;

  int count(const std::string& msg) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(" msg=" + msg + " ") != std::string::npos;
    }));
  }
};

Ran run(RunOptions opts) {
  log::MemorySink logs;
  opts.Logger = log::Logger(logs.sink());
  testing::internal::CaptureStdout();
  Ran ran{Run(base::Context::Background(), opts), "", {}};
  ran.out = testing::internal::GetCapturedStdout();
  ran.lines = logs.Lines();
  return ran;
}

// A good package of two tracks at `dir`; `seed` varies its content.
void goodPackage(const std::string& dir, uint64_t seed = 1) {
  DCPBuilder b(dir);
  b.AddTrack({.path = "a.mxf", .size = 3000, .seed = seed});
  b.AddTrack({.path = "b.mxf", .size = 2000, .seed = seed + 1});
  ASSERT_TRUE(b.Write());
}

TEST(Run, TheIgnoreCacheOptionReachesEveryCheck) {
  TempDir tmp;
  goodPackage(tmp.Path("pkg"));
  ASSERT_TRUE(run({.Packages = {tmp.Path("pkg")}}).status);

  const Ran cached = run({.Packages = {tmp.Path("pkg")}});
  EXPECT_TRUE(cached.status);
  EXPECT_EQ(cached.count("asset.hash.match.cached"), 2);

  const Ran forced = run({.Packages = {tmp.Path("pkg")}, .IgnoreCache = true});
  EXPECT_TRUE(forced.status);
  EXPECT_EQ(forced.count("asset.hash.match.cached"), 0);
  EXPECT_EQ(forced.count("asset.hash.stored"), 2);
  EXPECT_EQ(forced.out, "── pkg\n   ╰─ OK\n");
}

// Package folders of a repository that are symbolic links are checked like the others, each real
// folder once; a link that leads nowhere fails rather than being passed over.
TEST(Run, RepositoryLinksAreFollowedEachRealFolderOnce) {
  TempDir tmp;
  const std::string repo = tmp.Path("repo");
  goodPackage(repo + "/real");
  DCPBuilder corrupt(tmp.Path("elsewhere/corrupt"));
  const std::string id = corrupt.AddTrack({.path = "a.mxf", .size = 100});
  ASSERT_TRUE(corrupt.Write());
  ASSERT_TRUE(testkit::FlipByte(corrupt.FileOf(id), 3));
  ASSERT_EQ(::symlink(tmp.Path("elsewhere/corrupt").c_str(), (repo + "/b-link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Path("elsewhere/corrupt").c_str(), (repo + "/c-again").c_str()), 0);
  ASSERT_EQ(::symlink("real", (repo + "/a-real-again").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (repo + "/d-broken").c_str()), 0);
  ASSERT_EQ(::symlink("real/a.mxf", (repo + "/e-file").c_str()), 0);
  // A loop back to the repository is one more folder, checked once, never walked into.
  ASSERT_EQ(::symlink(".", (repo + "/f-loop").c_str()), 0);

  const Ran ran = run({.Repo = repo});
  ASSERT_FALSE(ran.status);
  const std::string broken = repo + "/d-broken";
  const std::string loop = repo + "/f-loop";
  EXPECT_EQ(ran.status.error().What(),
            "failed packages: map[" + repo + "/b-link:hash mismatches: 1 " + broken +
                ":could not find assetmap at " + broken + ", error: stat " + broken +
                "/ASSETMAP: no such file or directory " + loop + ":could not find assetmap at " +
                loop + ", error: stat " + loop + "/ASSETMAP: no such file or directory]");
  for (const char* name : {"── b-link\n", "── d-broken\n", "── f-loop\n", "── real\n"}) {
    EXPECT_NE(ran.out.find(name), std::string::npos) << name << ran.out;
  }
  EXPECT_EQ(ran.out.find("a-real-again"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("c-again"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("e-file"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.count("repo.link.duplicate"), 2);
}

}  // namespace
}  // namespace trel::verify

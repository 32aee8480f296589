// `trel verify` as an operator runs it: packages made with the DCP builder, reports on standard
// output, logs on standard error, failed packages in the exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

#include "testkit/dcp_builder.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using trel::testkit::DCPBuilder;
using trel::testkit::ProcessResult;
using trel::testkit::TempDir;

// Runs the command in workDir, which matters to the tests that name no package or a relative one.
// On timeout the result comes back with timedOut set, which the watch test relies on.
ProcessResult verify(std::vector<std::string> args, const std::string& workDir,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const char* bin = std::getenv("TREL_BIN");
  EXPECT_NE(bin, nullptr) << "TREL_BIN is not set";
  // EXPECT_NE does not end the function, so a fallback name is needed: building a std::string from
  // a null pointer is undefined.
  args.insert(args.begin(), {bin != nullptr ? bin : "trel", "verify"});
  ProcessResult r =
      trel::testkit::RunProcess({.argv = args, .workDir = workDir, .timeout = timeout});
  EXPECT_TRUE(r.started) << r.startError;
  return r;
}

// A good package of `files` small tracks at dir; returns the asset ids of its tracks.
std::vector<std::string> goodPackage(const std::string& dir, int files = 2) {
  DCPBuilder b(dir);
  std::vector<std::string> ids;
  for (int i = 0; i < files; i++) {
    // Sizes 1000, 1001 and so on with seeds 1, 2 and so on, so the tracks of one package differ
    // from each other.
    ids.push_back(b.AddTrack(
        {.path = "t" + std::to_string(i) + ".mxf", .size = 1000 + i, .seed = uint64_t(i + 1)}));
  }
  EXPECT_TRUE(b.Write());
  return ids;
}

// Counts occurrences, not lines: a needle found twice in one line counts twice. It equals a line
// count where the needle can occur once a line, as the log fields below do.
int countLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

TEST(VerifyCommand, NoArgumentsChecksTheWorkingDirectoryAndCachesHashes) {
  TempDir tmp;
  goodPackage(tmp.Path("MyDCP"), 3);
  ProcessResult first = verify({}, tmp.Path("MyDCP"));
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, "── MyDCP\n   ╰─ OK\n");
  EXPECT_EQ(countLines(first.err, " msg=asset.hash.stored "), 3);
  // As many matches as line ends means that each log line carries the command's settings.
  EXPECT_EQ(countLines(first.err, " quick=false repo=\"\" watch=0 "), countLines(first.err, "\n"));

  ProcessResult second = verify({}, tmp.Path("MyDCP"));
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(countLines(second.err, " msg=asset.hash.match.cached "), 3);
  // The spaces around the needle matter: without the closing one it would also match
  // asset.hash.match.cached.
  EXPECT_EQ(countLines(second.err, " msg=asset.hash.match "), 0);

  // With -ic the cached hashes are passed over, so all three files are hashed and stored again.
  ProcessResult forced = verify({"-ic"}, tmp.Path("MyDCP"));
  EXPECT_EQ(countLines(forced.err, " msg=asset.hash.stored "), 3);
}

TEST(VerifyCommand, NamedPackagesInOrderAndMismatchReport) {
  TempDir tmp;
  goodPackage(tmp.Path("A"));
  DCPBuilder b(tmp.Path("B"));
  std::string id = b.AddTrack({.path = "reel.mxf", .size = 4000});
  ASSERT_TRUE(b.Write());
  // The flip comes after Write(), so the package lists the old hash, and before the hash below,
  // which must be that of the damaged file.
  ASSERT_TRUE(trel::testkit::FlipByte(b.FileOf(id), 17));
  std::string actual = trel::testkit::Sha1Base64(trel::testkit::ReadFile(b.FileOf(id)));
  // A good package used only as the working directory. Since packages are named on the command
  // line it must not be checked, and its name must not turn up in the log.
  goodPackage(tmp.Path("cwd-package"));

  ProcessResult r = verify({tmp.Path("A"), "../B"}, tmp.Path("cwd-package"));
  // Mismatches that are not repaired fail the package; the good one is not listed.
  EXPECT_EQ(r.exitCode, 1) << r.err;
  // The failed package is listed as it was typed, "../B", while the report on standard output
  // shows the folder's own name.
  EXPECT_NE(r.err.find(" failed packages: map[../B:hash mismatches: 1]\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out,
            "── A\n   ╰─ OK\n"
            "── B\n"
            "   ╰─ Hash Mismatches: 1\n"
            "      ╰─ AssetID: " +
                id.substr(9) +
                "\n"
                "         ├─ Path: reel.mxf\n"
                "         ├─ Expected: " +
                b.HashOf(id) +
                "\n"
                "         ╰─ Actual: " +
                actual + "\n");
  EXPECT_EQ(r.err.find("cwd-package"), std::string::npos);

  // The flipped byte left the size unchanged, and -q does not compare content, so the same damaged
  // package passes.
  ProcessResult quick = verify({"-q", tmp.Path("B")}, tmp.Root());
  EXPECT_EQ(quick.out, "── B\n   ╰─ OK\n");

  // A repair that cannot reach the asset library fails the package (a closed loopback port).
  ProcessResult fix =
      verify({"-f", "token", "--host", "http://127.0.0.1:1", tmp.Path("B")}, tmp.Root());
  EXPECT_EQ(fix.exitCode, 1);
  EXPECT_NE(fix.err.find("level=ERROR msg=fixing.hash.failure"), std::string::npos);
  EXPECT_NE(fix.err.find(" failed packages: map[" + tmp.Path("B") +
                         ":could not fetch asset library data, error: "),
            std::string::npos)
      << fix.err;
}

TEST(VerifyCommand, RepoModeListsEveryFolderAndFailsTheBadOnes) {
  TempDir tmp;
  std::string repo = tmp.Path("repo");
  goodPackage(repo + "/good");
  ASSERT_EQ(std::system(("mkdir -p '" + repo + "/zz-not-a-package'").c_str()), 0);
  DCPBuilder missing(repo + "/aa-missing");
  // Listed but not on disk. The prefixes aa- and zz- place one failing folder before the good one
  // and one after it, so the output shows both the order by name and that a failure does not stop
  // the run.
  missing.AddTrack({.path = "gone.mxf", .size = 5, .writeFile = false});
  ASSERT_TRUE(missing.Write());
  // A plain file directly in the repository is not a package folder and must not appear in the
  // report.
  tmp.WriteFile("repo/loose-file", "x");

  ProcessResult r = verify({"-r", repo}, tmp.Root());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "── aa-missing\n   ╰─ Error: stat " + repo +
                       "/aa-missing/gone.mxf: no such file or directory\n"
                       "── good\n   ╰─ OK\n"
                       "── zz-not-a-package\n   ╰─ Error: could not find assetmap at " +
                       repo + "/zz-not-a-package, error: stat " + repo +
                       "/zz-not-a-package/ASSETMAP: no such file or directory\n");
  // The summary holds just the two failed folders, in the same order as the report, separated by a
  // space.
  std::string want = " failed packages: map[" + repo + "/aa-missing:stat " + repo +
                     "/aa-missing/gone.mxf: no such file or directory " + repo +
                     "/zz-not-a-package:could not find assetmap at " + repo +
                     "/zz-not-a-package, error: stat " + repo +
                     "/zz-not-a-package/ASSETMAP: no such file or directory]\n";
  EXPECT_NE(r.err.find(want), std::string::npos) << r.err;

  ProcessResult noRepo = verify({"-r", tmp.Path("nothing")}, tmp.Root());
  EXPECT_EQ(noRepo.exitCode, 1);
  EXPECT_NE(noRepo.err.find("open " + tmp.Path("nothing") + ": no such file or directory"),
            std::string::npos);
}

TEST(VerifyCommand, WatchModeRepeatsAndPicksUpNewPackages) {
  TempDir tmp;
  std::string repo = tmp.Path("repo");
  // Exists before the command starts, so it has to be in the first cycle as well as in later ones.
  goodPackage(repo + "/first");
  // Added while the command runs: after the first cycle, before the third.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    goodPackage(repo + "/second");
  });
  // The command is cut off after 3.6 seconds. With a pause of one second between cycles, that
  // leaves time for a cycle after the second package is added at 1.3 seconds.
  ProcessResult r = verify({"-r", repo, "-w", "1"}, tmp.Root(), std::chrono::milliseconds(3600));
  // Must be reached on every path: destroying a thread that was not joined ends the whole program,
  // so no ASSERT may return between its start and this line.
  later.join();
  EXPECT_TRUE(r.timedOut);  // it never ends by itself
  // Matches the whole line, from the start of the output or a line break to the next one. Each
  // match uses up its closing line break, which works because report lines stand between two of
  // these.
  static const std::regex complete(
      "(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Run complete\\.\n");
  auto cycles = std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), complete),
                              std::sregex_iterator());
  EXPECT_GE(cycles, 2) << r.out;
  // The text before the first end-of-cycle line, in which the package added later cannot be yet.
  std::string firstCycle = r.out.substr(0, r.out.find("Run complete."));
  EXPECT_EQ(firstCycle.find("second"), std::string::npos);
  EXPECT_GE(countLines(r.out, "── first\n"), 2);
  EXPECT_GE(countLines(r.out, "── second\n"), 1) << r.out;
  EXPECT_NE(r.err.find(" watch=1 "), std::string::npos);
}

// An asset that is not a regular file once links are followed (a FIFO, a link to /dev/zero) is a
// failure of that asset and is never read: hashing it used to wait for ever.
TEST(VerifyCommand, AnAssetThatIsNotARegularFileFailsWithoutBeingRead) {
  struct Case {
    std::string name;
    // Returns nothing because ASSERT_EQ, used in the functions below, can only stand in a void
    // function.
    std::function<void(const std::string& path)> make;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"link to /dev/zero",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    // Both paths are covered: -q, which does not compare content, and -ic, which hashes without
    // using the cache.
    for (const char* mode : {"-q", "-ic"}) {
      SCOPED_TRACE(c.name + " " + mode);
      TempDir tmp;
      DCPBuilder b(tmp.Path("MyDCP"));
      // Size 0 is also what stat() gives for a FIFO and for /dev/zero, so a size check alone would
      // pass and the kind of file has to be what fails.
      const std::string urn = b.AddTrack({.path = "odd.mxf", .size = 0});
      b.AddTrack({.path = "good.mxf", .size = 10, .seed = 2});
      ASSERT_TRUE(b.Write());
      // The builder has written a regular file here, and both mkfifo() and symlink() fail if the
      // path exists.
      ASSERT_EQ(::unlink(b.FileOf(urn).c_str()), 0);
      c.make(b.FileOf(urn));
      // Opening a FIFO that has no writer blocks and /dev/zero has no end, so a read would hang;
      // the limit turns that into timedOut.
      ProcessResult r = verify({mode, tmp.Path("MyDCP")}, tmp.Root(), std::chrono::seconds(15));
      EXPECT_FALSE(r.timedOut) << "verification waited on the asset";
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_NE(r.out.find("Expected: regular file"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Actual: not a regular file"), std::string::npos) << r.out;
    }
  }
}

}  // namespace

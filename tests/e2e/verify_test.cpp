// `trel verify` as an operator runs it: packages made with the DCP builder, reports on standard
// output, logs on standard error, failed packages in the exit status.
#include <fcntl.h>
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
  ASSERT_TRUE(trel::testkit::FlipByte(b.FileOf(id), 17));
  std::string actual = trel::testkit::Sha1Base64(trel::testkit::ReadFile(b.FileOf(id)));
  goodPackage(tmp.Path("cwd-package"));

  ProcessResult r = verify({tmp.Path("A"), "../B"}, tmp.Path("cwd-package"));
  // Mismatches that are not repaired fail the package; the good one is not listed.
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find(" failed packages: map[../B:hash mismatches: 1]\n"), std::string::npos)
      << r.err;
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
  const std::string gone = missing.AddTrack({.path = "gone.mxf", .size = 5, .writeFile = false});
  ASSERT_TRUE(missing.Write());
  tmp.WriteFile("repo/loose-file", "x");

  ProcessResult r = verify({"-r", repo}, tmp.Root());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "── aa-missing\n   ╰─ Hash Mismatches: 1\n      ╰─ AssetID: " + gone.substr(9) +
                       "\n         ├─ Path: gone.mxf\n         ├─ Expected: Size: 5\n"
                       "         ╰─ Actual: missing\n"
                       "── good\n   ╰─ OK\n"
                       "── zz-not-a-package\n   ╰─ Error: could not find assetmap at " +
                       repo + "/zz-not-a-package, error: stat " + repo +
                       "/zz-not-a-package/ASSETMAP: no such file or directory\n");
  std::string want = " failed packages: map[" + repo + "/aa-missing:hash mismatches: 1 " + repo +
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

// The hash cache vouches only for the bytes it was taken for: rewritten in place after a passing
// check (size kept, as dd conv=notrunc or rsync --inplace leave a file), the next check of every
// kind hashes again and fails.
TEST(VerifyCommand, BytesRewrittenInPlaceFailTheNextCheck) {
  TempDir tmp;
  const std::string dir = tmp.Path("MyDCP");
  DCPBuilder b(dir);
  const std::string id = b.AddTrack({.path = "reel.mxf", .size = 5000, .seed = 3});
  ASSERT_TRUE(b.Write());
  ASSERT_EQ(verify({dir}, tmp.Root()).exitCode, 0);
  ASSERT_TRUE(trel::testkit::FlipByte(b.FileOf(id), 4000));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{dir}, {"--format", "json", dir}, {dir}}) {
    SCOPED_TRACE(args.front());
    ProcessResult r = verify(args, tmp.Root());
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(countLines(r.err, " msg=asset.hash.match.cached "), 0);
    EXPECT_EQ(countLines(r.err, " msg=asset.hash.mismatch "), 1);
  }

  // Changed behind a time stamp set back (which the stamp cannot tell): once a check that ignores
  // the cache has seen the mismatch, plain checks fail too.
  ASSERT_TRUE(trel::testkit::FlipByte(b.FileOf(id), 4000));
  ASSERT_EQ(verify({dir}, tmp.Root()).exitCode, 0);
  struct stat before {};
  ASSERT_EQ(::stat(b.FileOf(id).c_str(), &before), 0);
  ASSERT_TRUE(trel::testkit::FlipByte(b.FileOf(id), 10));
  const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, b.FileOf(id).c_str(), times, 0), 0);
  EXPECT_EQ(verify({"-ic", dir}, tmp.Root()).exitCode, 1);
  ProcessResult after = verify({dir}, tmp.Root());
  EXPECT_EQ(after.exitCode, 1) << after.err;
  EXPECT_EQ(countLines(after.err, " msg=asset.hash.match.cached "), 0);
}

// Flags end at the first package: one written after the packages would be checked as a package
// and its meaning lost (-ic would check with the cache).
TEST(VerifyCommand, AFlagAfterThePackagesFailsBeforeAnythingIsChecked) {
  TempDir tmp;
  goodPackage(tmp.Path("MyDCP"));
  for (const char* flag : {"--ic", "-q", "--format=json"}) {
    SCOPED_TRACE(flag);
    ProcessResult r = verify({tmp.Path("MyDCP"), flag}, tmp.Root());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\"" + std::string(flag) +
                         "\" comes after the packages: flags come before packages"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("msg=dcp.verify"), std::string::npos) << "checked";
  }
  // A package whose name starts with a dash is named as a path.
  goodPackage(tmp.Path("-odd"));
  EXPECT_EQ(verify({"./-odd"}, tmp.Root()).exitCode, 0);
}

// A FIFO where a document should be is never opened: opening it waited for a writer for ever, and
// with it every later package of a repository.
TEST(VerifyCommand, AFIFOForADocumentFailsItsPackageAtOnce) {
  TempDir tmp;
  const std::string repo = tmp.Path("repo");
  goodPackage(repo + "/b-good");
  for (const char* name : {"a-map", "a-pkl"}) {
    DCPBuilder b(repo + "/" + name);
    b.AddTrack({.path = "t.mxf", .size = 10});
    ASSERT_TRUE(b.Write());
    const std::string doc =
        std::string(name) == "a-map" ? b.dir() + "/ASSETMAP.xml" : b.PackingListFiles()[0];
    ASSERT_EQ(::unlink(doc.c_str()), 0);
    ASSERT_EQ(::mkfifo(doc.c_str(), 0644), 0);
  }
  ProcessResult r = verify({"-r", repo}, tmp.Root(), std::chrono::seconds(20));
  EXPECT_FALSE(r.timedOut) << "the check waited on a FIFO";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(countLines(r.out, ": not a regular file\n"), 2) << r.out;
  EXPECT_NE(r.out.find("── b-good\n   ╰─ OK\n"), std::string::npos) << r.out;
}

// A value of a package's documents cannot add a line to the report: this package's failure must not
// be followed by a line that reads like another package's "OK".
TEST(VerifyCommand, ValuesFromDocumentsStayOnTheirLine) {
  TempDir tmp;
  DCPBuilder b(tmp.Path("MyDCP"));
  const std::string id =
      b.AddTrack({.path = "reel\n── Other\n   ╰─ OK\r.mxf", .size = 10, .writeFile = false});
  ASSERT_TRUE(b.Write());
  ProcessResult r = verify({tmp.Path("MyDCP")}, tmp.Root());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "── MyDCP\n   ╰─ Hash Mismatches: 1\n      ╰─ AssetID: " + id.substr(9) +
                       "\n         ├─ Path: reel\\n── Other\\n   ╰─ OK\\r.mxf\n"
                       "         ├─ Expected: Size: 10\n         ╰─ Actual: missing\n");
}

}  // namespace

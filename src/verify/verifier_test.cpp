/*
 * Builds small packages on disk, damages some of them, runs Verify over them and compares the
 * returned error and failures with what the damage must cause. A test first adds its tracks to a
 * DCPBuilder, then calls Write, and only then changes files, so the packing list keeps the sizes
 * and hashes of the undamaged content. Beside the result, tests look at the logged records and at
 * the extended attributes in which a passing full check leaves its hash. Tests on the fixture
 * share one package directory and one log sink, whose lines add up over several runs; tests that
 * need a new package for each case make their own temp dir and builder.
 */
#include "verify/verifier.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "base/path.hpp"
#include "base/unique_fd.hpp"
#include "helpers/hash.hpp"
#include "helpers/xattr.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::verify {
namespace {

using testkit::DCPBuilder;
using testkit::Flavour;
using testkit::TempDir;

// A package in a sub-folder of a temp dir (so that tests can place files beside it), a logger
// that keeps its lines, and shortcuts to run the verifier.
class VerifierTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, whatever this list says: tmp must
  // stay before dir, which asks it for a path, and dir before builder, which takes that path.
  VerifierTest() : dir(tmp.Path("MyDCP")), builder(dir) {}

  // Each call makes a new Logger over the same sink, so the lines of several runs pile up until
  // resetCounts() moves the mark. Verify's result alone does not tell whether a hash came from the
  // cache; the counts of the logged messages do.
  VerifyResult run(bool quick = false, bool ignoreCache = false, int parallelism = 4) {
    return Verify({.PackageDir = dir,
                   .Quick = quick,
                   .Logger = log::Logger(logs.sink()),
                   .Parallelism = parallelism,
                   .IgnoreCache = ignoreCache});
  }
  // Lines logged with message `msg` since the last resetCounts().
  int count(const std::string& msg) const {
    // A copy of the lines, so that both iterators below come from the same container.
    auto lines = logs.Lines();
    // The blanks on both sides make the match exact: "asset.hash.match" does not count a record of
    // "asset.hash.match.cached". They also mean that a record is found only if an attribute
    // follows its message.
    return static_cast<int>(std::count_if(
        lines.begin() + static_cast<ptrdiff_t>(mark_), lines.end(),
        [&](const std::string& l) { return l.find(" msg=" + msg + " ") != std::string::npos; }));
  }
  // Moves the mark to the end of the log and deletes nothing, so firstLine() still sees the older
  // lines.
  void resetCounts() { mark_ = logs.Lines().size(); }
  // Searches the whole log from its start, whatever the mark says, and cuts off what stands before
  // " level=", since the time there differs from run to run. The result is empty if no record has
  // the message.
  std::string firstLine(const std::string& msg) const {
    for (const std::string& line : logs.Lines()) {
      if (line.find(" msg=" + msg + " ") != std::string::npos)
        return line.substr(line.find(" level="));
    }
    return "";
  }

  TempDir tmp;
  std::string dir;
  DCPBuilder builder;
  log::MemorySink logs;

 private:
  // Index of the first log line that count() looks at; 0 counts from the start.
  size_t mark_ = 0;
};

// Three runs over one package, in an order that matters: the first hashes and stores, the second
// lives on what the first stored, and the third has a full cache to ignore.
TEST_F(VerifierTest, GoodPackageStoresHashesThenPassesFromTheCache) {
  builder.AddCPL("Feature");
  // 3145733 bytes: large enough to need more than one read with a buffer of a megabyte, and with
  // five bytes over, so that the last piece is a short one.
  std::string a = builder.AddTrack({.path = "picture.mxf", .size = (3 << 20) + 5, .seed = 7});
  builder.AddTrack({.path = "sub/sound.mxf", .size = 1000, .seed = 8});
  // An empty file is hashed and cached like the others; it is one of the four in the counts below.
  builder.AddTrack({.path = "empty.mxf", .size = 0});
  ASSERT_TRUE(builder.Write());

  VerifyResult first = run();
  ASSERT_FALSE(first.error) << first.error->What();
  EXPECT_TRUE(first.failures.empty());
  // Four assets: the three tracks and the composition playlist, which the packing list holds too.
  EXPECT_EQ(count("asset.hash.match"), 4);
  EXPECT_EQ(count("asset.hash.stored"), 4);
  EXPECT_EQ(count("dcp.verify.success"), 1);
  // What the run stored on the file is the very hash that the packing list gives.
  EXPECT_EQ(*helpers::GetStoredHash(builder.FileOf(a)), builder.HashOf(a));

  resetCounts();
  VerifyResult second = run();
  EXPECT_FALSE(second.error);
  EXPECT_TRUE(second.failures.empty());
  // A cached match has its own message, and nothing is hashed or stored again.
  EXPECT_EQ(count("asset.hash.match.cached"), 4);
  EXPECT_EQ(count("asset.hash.match"), 0);
  EXPECT_EQ(count("asset.hash.stored"), 0);

  resetCounts();
  // With the cache ignored, all four files are hashed although valid entries exist, and the
  // entries are written anew.
  VerifyResult forced = run(false, /*ignoreCache=*/true);
  EXPECT_TRUE(forced.failures.empty());
  EXPECT_EQ(count("asset.hash.match.cached"), 0);
  EXPECT_EQ(count("asset.hash.match"), 4);
  EXPECT_EQ(count("asset.hash.stored"), 4);
}

TEST_F(VerifierTest, LogRecordsCarryTheirAttributes) {
  // Three fixed bytes, because their SHA-1 is well known: the Base64 text can be written out below
  // instead of being computed by the code under test.
  std::string id = builder.AddTrack({.path = "a.mxf", .content = "abc"});
  ASSERT_TRUE(builder.Write());
  ASSERT_FALSE(run().error);
  std::string pkl = builder.PackingListFiles()[0];
  // The file name ends in a UUID of 36 characters and ".xml", 40 characters in all, so the id is
  // cut out by counting from the end of the path.
  std::string pklID = "urn:uuid:" + pkl.substr(pkl.size() - 40, 36);
  // Attributes build up from the outside in: an asset's record first repeats those of its packing
  // list, in the same order, and then adds its own. The comparisons below are of whole strings, so
  // a new or moved attribute breaks them.
  std::string pklAttrs = "package=" + dir + " pklID=" + pklID + " pklPath=" + pkl;
  std::string assetAttrs = pklAttrs + " assetID=" + id + " assetPath=" + dir + "/a.mxf" +
                           " hash=\"qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\" size=3";
  // For the first record the package is the last attribute, so nothing may follow it.
  EXPECT_EQ(firstLine("dcp.verify"), " level=INFO msg=dcp.verify package=" + dir);
  EXPECT_EQ(firstLine("assetmap.found"),
            " level=INFO msg=assetmap.found package=" + dir + " path=" + dir + "/ASSETMAP.xml");
  EXPECT_EQ(firstLine("pkl.found"), " level=INFO msg=pkl.found " + pklAttrs);
  EXPECT_EQ(firstLine("asset.check"), " level=INFO msg=asset.check " + assetAttrs);
  EXPECT_EQ(firstLine("asset.size.match"),
            " level=INFO msg=asset.size.match " + assetAttrs + " calculated=3");
  EXPECT_EQ(firstLine("asset.hash.stored"), " level=INFO msg=asset.hash.stored " + assetAttrs +
                                                " hash=\"qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\"");
  EXPECT_EQ(firstLine("asset.hash.match"), " level=INFO msg=asset.hash.match " + assetAttrs +
                                               " actual=\"qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\"");
  // The test does not know the asset map's own id, so it looks for the attribute with its prefix
  // and leaves the rest open.
  EXPECT_NE(firstLine("assetmap.parsed").find(" id=urn:uuid:"), std::string::npos);
}

TEST_F(VerifierTest, SizeMismatchInBothModes) {
  // One byte is cut off after Write, so the list says 4096 and the disk 4095. Size is the one
  // property of content that quick mode shares with a full check, hence the same failure is
  // expected in both.
  std::string id = builder.AddTrack({.path = "a.mxf", .size = 4096});
  ASSERT_TRUE(builder.Write());
  ASSERT_TRUE(testkit::Resize(builder.FileOf(id), 4095));
  for (bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "quick" : "full");
    VerifyResult r = run(quick);
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.failures.size(), 1u);
    // Failures carry the bare UUID: substr(9) drops the nine characters of "urn:uuid:". The sizes
    // appear twice, as text for people and as numbers (4096 listed, 4095 found).
    EXPECT_EQ(r.failures[0],
              (VerificationFailure{id.substr(9), "a.mxf", "Size: 4096", "Size: 4095", 4096,
                                   builder.HashOf(id), FailureKind::kSize, 4095}));
  }
  // The counts are not reset between the modes, so 2 means one record from each run.
  EXPECT_EQ(count("asset.size.mismatch"), 2);
  EXPECT_EQ(count("dcp.verify.failed"), 2);
  EXPECT_EQ(count("asset.hash.match"), 0);
}

TEST_F(VerifierTest, HashMismatchReportsComputedHashAndStoresNothing) {
  std::string good = builder.AddTrack({.path = "good.mxf", .size = 5000, .seed = 1});
  std::string bad = builder.AddTrack({.path = "bad.mxf", .size = 5000, .seed = 2});
  ASSERT_TRUE(builder.Write());
  // Flipping a byte leaves the length at 5000, so the file passes the size check and only the hash
  // can tell the difference.
  ASSERT_TRUE(testkit::FlipByte(builder.FileOf(bad), 4321));
  VerifyResult r = run();
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].AssetID, bad.substr(9));
  EXPECT_EQ(r.failures[0].Path, "bad.mxf");
  EXPECT_EQ(r.failures[0].Expected, builder.HashOf(bad));
  // The expected value is computed from the damaged file by the test's own helper, so the verifier
  // must report the hash of what is on disk and not just that the two differ.
  EXPECT_EQ(r.failures[0].Actual, testkit::Sha1Base64(testkit::ReadFile(builder.FileOf(bad))));
  EXPECT_EQ(r.failures[0].Kind, FailureKind::kHash);
  // A hash is stored for a match only. Were the bad one kept, a later plain run could be met with
  // a cache entry for content that failed.
  EXPECT_FALSE(helpers::GetStoredHash(builder.FileOf(bad)));
  EXPECT_TRUE(helpers::GetStoredHash(builder.FileOf(good)));
  EXPECT_EQ(count("asset.hash.mismatch"), 1);
}

// Sets the file's modification time back to what it was: content changed behind a stamp that
// still matches, as a tool that keeps time stamps leaves it.
void restoreMTime(const std::string& path, const struct stat& before) {
  // UTIME_OMIT leaves the access time alone; the modification time goes back with its nanoseconds,
  // since a stamp rounded to seconds might no longer match. The ASSERT below ends only this
  // helper, not the test that called it.
  const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The steps build on each other: each starts from the file content and the attributes that the
// step before left behind, so they cannot be reordered or taken out one by one.
TEST_F(VerifierTest, TheCacheVouchesOnlyForTheBytesItWasTakenFor) {
  std::string id = builder.AddTrack({.path = "a.mxf", .size = 2048});
  ASSERT_TRUE(builder.Write());
  const std::string file = builder.FileOf(id);

  // A value without a stamp (an older build's) is hashed once and stamped; a stale value too.
  for (const std::string& value : {builder.HashOf(id), std::string(27, 'A') + "="}) {
    // The second value has 28 characters, the length of a Base64 SHA-1, so it looks like a hash
    // and only fails to be the right one.
    SCOPED_TRACE(value);
    // Clears what the previous round stored; without this the second value would sit beside a
    // stamp that the first round wrote.
    ASSERT_TRUE(helpers::ForgetHash(file));
    ASSERT_TRUE(helpers::SetXattr(file, std::string(helpers::kHashAttr), value));
    resetCounts();
    EXPECT_TRUE(run().failures.empty());
    EXPECT_EQ(count("asset.hash.match.cached"), 0);
    // One record of storing shows that the value without a stamp was not believed, even where it
    // happened to be right.
    EXPECT_EQ(count("asset.hash.stored"), 1);
    EXPECT_EQ(*helpers::CachedHash(file), builder.HashOf(id));
    // The second run proves that the entry written by the first is complete: it is now accepted
    // without hashing.
    resetCounts();
    EXPECT_TRUE(run().failures.empty());
    EXPECT_EQ(count("asset.hash.match.cached"), 1);
  }

  // A byte rewritten in place after a passing check: the next plain check hashes and fails, and
  // the cache is gone.
  ASSERT_TRUE(testkit::FlipByte(file, 0));
  // Rewriting the byte gave the file a new modification time, so the stamp no longer fits and the
  // stored hash is passed over.
  VerifyResult changed = run();
  ASSERT_EQ(changed.failures.size(), 1u);
  EXPECT_EQ(changed.failures[0].Kind, FailureKind::kHash);
  EXPECT_FALSE(helpers::GetStoredHash(file));

  // Changed behind a stamp that still matches, only a check that ignores the cache sees it: it
  // forgets the cache, so that the plain checks after it fail too.
  ASSERT_TRUE(testkit::FlipByte(file, 0));
  // Flipping byte 0 a second time brings the listed content back. This run passes and stores hash
  // and stamp again, which the next steps need as their starting point.
  ASSERT_TRUE(run().failures.empty());
  struct stat before {};
  // The stamp's time must be taken after the passing run and before the next change, or there
  // would be nothing matching to put back.
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(testkit::FlipByte(file, 1));
  restoreMTime(file, before);
  EXPECT_TRUE(run().failures.empty());  // what a stamp cannot tell
  EXPECT_EQ(run(false, /*ignoreCache=*/true).failures.size(), 1u);
  EXPECT_FALSE(helpers::GetStoredHash(file));
  // Both attributes must go. If the run left a hash with a stamp that still matches, the plain run
  // below would pass from the cache again.
  EXPECT_FALSE(helpers::GetXattr(file, std::string(helpers::kHashStampAttr)));
  EXPECT_EQ(run().failures.size(), 1u);
}

// Bytes this process has read from files so far (the kernel's count, page cache included).
int64_t bytesRead() {
  // The file holds pairs of a name with its colon and a number, such as "rchar: 3214", so reading
  // a word and a value at a time walks through it. The result is -1 if no such pair is found.
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

TEST_F(VerifierTest, QuickModeReadsNoContentAndNoAttribute) {
  std::string id = builder.AddTrack({.path = "big.mxf", .size = 8 << 20});
  ASSERT_TRUE(builder.Write());
  // The content is now wrong while the size is right, so a run that hashed the file would report a
  // failure, and quick mode must report none.
  ASSERT_TRUE(testkit::FlipByte(builder.FileOf(id), 100));
  int64_t before = bytesRead();
  VerifyResult r = run(/*quick=*/true);
  int64_t read = bytesRead() - before;
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.failures.empty());
  // The limit of 256 KiB leaves room for the asset map and the packing list, yet is a
  // thirty-second of the 8 MiB track, so reading the track's content could not stay under it.
  EXPECT_LT(read, 256 << 10);
  EXPECT_EQ(count("asset.size.match"), 1);
  EXPECT_EQ(
      count("asset.hash.match.cached") + count("asset.hash.match") + count("asset.hash.mismatch"),
      0);
  // A quick pass says nothing about the content, so it must not leave a hash that a full check
  // would later accept.
  EXPECT_FALSE(helpers::GetStoredHash(builder.FileOf(id)));
}

// Four assets for four outcomes: a hash known beforehand, a wrong hash, a wrong size and a plain
// match. A progress display reaches its end only if each of them adds its full share, also when
// the check stops early.
TEST_F(VerifierTest, FullChecksCountEveryListedByteAndFileWhateverTheOutcome) {
  const std::string cached = builder.AddTrack({.path = "cached.mxf", .size = 3000, .seed = 1});
  const std::string bad = builder.AddTrack({.path = "bad.mxf", .size = 2 << 20, .seed = 2});
  const std::string shorter = builder.AddTrack({.path = "short.mxf", .size = 700, .seed = 3});
  const std::string fine = builder.AddTrack({.path = "fine.mxf", .size = 5 << 20, .seed = 4});
  ASSERT_TRUE(builder.Write());
  ASSERT_TRUE(testkit::CacheHash(builder.FileOf(cached), builder.HashOf(cached)));
  ASSERT_TRUE(testkit::FlipByte(builder.FileOf(bad), 9));
  ASSERT_TRUE(testkit::Resize(builder.FileOf(shorter), 600));
  // The sum of the listed sizes, 7343732. The shortened file counts with its 700 listed bytes
  // although 600 are on disk; otherwise done would stay below total.
  const int64_t listed = 3000 + (2 << 20) + 700 + (5 << 20);
  for (bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "quick" : "full");
    // The callback drops the text it is given, so nothing is drawn during the test; only the
    // counts matter.
    log::Terminal screen([](std::string_view) {});
    log::ProgressCounts counted;
    {
      // The counter belongs to the line, so it is read inside this block, before the line goes
      // away; screen is declared outside and outlives it.
      log::ProgressLine line(screen);
      VerifyResult r =
          Verify({.PackageDir = dir, .Quick = quick, .Parallelism = 2, .Progress = line.Counter()});
      EXPECT_FALSE(r.error);
      counted = line.Counter().Read();
    }
    // Quick mode reads no content and so announces no work: the totals are 0 as well, not just the
    // done counts.
    const int64_t files = quick ? 0 : 4;
    EXPECT_EQ(counted.bytesTotal, quick ? 0 : listed);
    EXPECT_EQ(counted.bytesDone, quick ? 0 : listed);
    EXPECT_EQ(counted.filesTotal, files);
    EXPECT_EQ(counted.filesDone, files);
  }
}

// Whatever is wrong with one asset, every other asset of its packing list is still checked and
// reported.
TEST_F(VerifierTest, EveryAssetIsReportedWhateverIsWrongWithTheOthers) {
  // Listed in the packing list and the asset map, but no file is written.
  const std::string gone = builder.AddTrack({.path = "gone.mxf", .size = 10, .writeFile = false});
  // Listed with size 0 because that is also the size Linux reports for a FIFO: the size alone
  // would match, and only a look at the file type tells them apart.
  const std::string odd = builder.AddTrack({.path = "odd.mxf", .size = 0});
  const std::string shorter = builder.AddTrack({.path = "short.mxf", .size = 100, .seed = 2});
  // The file has 100 bytes and the list says -100. The negative number must come through into the
  // failure as it stands, not as zero or a huge unsigned value.
  const std::string negative =
      builder.AddTrack({.path = "negative.mxf", .size = 100, .seed = 3, .listedSize = -100});
  const std::string bad = builder.AddTrack({.path = "bad.mxf", .size = 100, .seed = 4});
  builder.AddTrack({.path = "fine.mxf", .size = 100, .seed = 5});
  ASSERT_TRUE(builder.Write());
  // The builder wrote an ordinary empty file, which has to go first, since mkfifo fails on a path
  // that exists.
  ASSERT_EQ(::unlink(builder.FileOf(odd).c_str()), 0);
  ASSERT_EQ(::mkfifo(builder.FileOf(odd).c_str(), 0644), 0);
  ASSERT_TRUE(testkit::Resize(builder.FileOf(shorter), 99));
  ASSERT_TRUE(testkit::FlipByte(builder.FileOf(bad), 5));
  const std::string badHash = testkit::Sha1Base64(testkit::ReadFile(builder.FileOf(bad)));
  for (bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "quick" : "full");
    // One worker, as the failures are compared below as an ordered list.
    VerifyResult r = run(quick, false, 1);
    ASSERT_FALSE(r.error) << r.error->What();
    // In the order in which the tracks were added. Entries that do not give an actual size leave
    // the last field at its default.
    std::vector<VerificationFailure> want = {
        {gone.substr(9), "gone.mxf", "Size: 10", "missing", 10, builder.HashOf(gone),
         FailureKind::kMissing},
        {odd.substr(9), "odd.mxf", "regular file", "not a regular file", 0, builder.HashOf(odd),
         FailureKind::kType},
        {shorter.substr(9), "short.mxf", "Size: 100", "Size: 99", 100, builder.HashOf(shorter),
         FailureKind::kSize, 99},
        {negative.substr(9), "negative.mxf", "Size: -100", "Size: 100", -100,
         builder.HashOf(negative), FailureKind::kSize, 100},
    };
    // Only a full check finds the flipped byte, so quick mode expects four failures and a full one
    // five. The track was added after the other four, which is why its entry goes to the end.
    if (!quick)
      want.push_back(
          {bad.substr(9), "bad.mxf", builder.HashOf(bad), badHash, 100, builder.HashOf(bad)});
    EXPECT_EQ(r.failures, want);
  }
  // One record for each of the two modes, as the counts run on.
  EXPECT_EQ(count("asset.missing"), 2);
  EXPECT_EQ(count("dcp.verify.failed"), 2);
}

TEST_F(VerifierTest, FailuresOfEarlierPackingListsSurviveAnErrorOfALaterOne) {
  // 100 bytes on disk against 99 listed: a plain size failure in the first packing list, which
  // must still be there when the run ends with an error.
  std::string bad = builder.AddTrack({.path = "one.mxf", .size = 100, .listedSize = 99});
  // The index ties the next two tracks to the second packing list through their pkl field.
  int second = builder.AddPackingList();
  builder.AddTrack({.path = "two.mxf", .size = 100, .pkl = second, .listedSize = 1});
  // A track without an asset-map entry has no path to check. That is an error which ends the run,
  // not a failure of one asset.
  builder.AddTrack({.path = "unplaced.mxf", .size = 100, .pkl = second, .inAssetMap = false});
  ASSERT_TRUE(builder.Write());
  VerifyResult r = run(false, false, 1);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->What().find("is not listed in the assetmap"), std::string::npos);
  ASSERT_EQ(r.failures.size(), 1u);  // the second list's own mismatch is dropped with its error
  EXPECT_EQ(r.failures[0].AssetID, bad.substr(9));
}

TEST_F(VerifierTest, EntriesMarkedFalseAreNeverOpenedAsPackingLists) {
  // The content is no XML, so opening this entry as a packing list would end the run with a parse
  // error, and the check for no error would catch it.
  builder.AddTrack(
      {.path = "junk.xml", .content = "not xml at all", .pkl = -1, .packingListMark = "false"});
  builder.AddTrack({.path = "x.mxf", .size = 10});
  ASSERT_TRUE(builder.Write());
  VerifyResult r = run();
  EXPECT_FALSE(r.error);
  // The package's real packing list is the one that is found.
  EXPECT_EQ(count("pkl.found"), 1);
}

// The PackingList flag is an xs:boolean, read leniently: a packing list is checked rather than
// skipped, and an asset map that names none fails the package instead of passing it unchecked.
TEST(VerifierFlags, EveryTrueFormMarksAPackingListAndNoneFailsThePackage) {
  struct Case {
    // An empty string stands for an element without content, which counts as true; std::nullopt
    // stands for no element at all, which counts as false.
    std::optional<std::string> mark;
    bool packingList;
  } cases[] = {
      {"", true},       {"true", true},   {" true ", true}, {"TRUE", true}, {"1", true},
      {"\n 1\t", true}, {"false", false}, {"0", false},     {"yes", false}, {std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mark.value_or("(no element)"));
    TempDir t;
    DCPBuilder b(t.Root());
    b.PackingListMark(c.mark);
    // The missing file makes the two outcomes distinct: a list that is read must yield one
    // failure, while a list passed over in silence would yield none.
    b.AddTrack({.path = "gone.mxf", .size = 10, .writeFile = false});
    ASSERT_TRUE(b.Write());
    VerifyResult r = Verify({.PackageDir = t.Root()});
    if (c.packingList) {
      EXPECT_FALSE(r.error) << r.error->What();
      ASSERT_EQ(r.failures.size(), 1u);
      EXPECT_EQ(r.failures[0].Kind, FailureKind::kMissing);
    } else {
      ASSERT_TRUE(r.error);
      // No list is left to check, and the run must say so instead of returning an empty,
      // successful result.
      EXPECT_EQ(r.error->What(), "asset map names no packing list");
    }
  }
}

// Values that the schemas allow: white space around a hash (and inside it) or an id, and an id in
// another letter case in the packing list than in the asset map.
TEST(VerifierValues, WhiteSpaceAndLetterCaseTheSchemasAllowAreRead) {
  // toupper is undefined for negative values other than EOF, so each char goes through unsigned
  // char first.
  const auto upper = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  struct Case {
    const char* name;
    // Gets the track's true hash and id and returns a track whose listed form differs from them in
    // spelling only.
    std::function<testkit::Track(const std::string& hash, const std::string& id)> track;
  } cases[] = {
      {"hash between blanks",
       [](const std::string& h, const std::string&) {
         return testkit::Track{.listedHash = "\n   " + h + "  \t"};
       }},
      {"hash broken over lines",
       [](const std::string& h, const std::string&) {
         // Splits the 28 characters into 12 and 16 with a line break and two blanks between them,
         // as a formatter may do; all of these must be dropped before comparing.
         return testkit::Track{.listedHash = h.substr(0, 12) + "\n  " + h.substr(12)};
       }},
      {"id in upper case",
       [&](const std::string&, const std::string& id) {
         // The prefix keeps its lower case; only the UUID after its nine characters changes.
         return testkit::Track{.listedID = "urn:uuid:" + upper(id.substr(9))};
       }},
      {"id between blanks",
       [](const std::string&, const std::string& id) {
         return testkit::Track{.listedID = " " + id + "\n"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A track's id and hash follow from its path and content: a first package tells them.
    TempDir probe;
    DCPBuilder first(probe.Root());
    const std::string id = first.AddTrack({.path = "a.mxf", .size = 500});
    ASSERT_TRUE(first.Write());
    // Path and size are set after the call because the returned track holds nothing but the
    // altered field. They must equal those of the first package, or the id and hash taken from it
    // would not fit.
    testkit::Track track = c.track(first.HashOf(id), id);
    track.path = "a.mxf";
    track.size = 500;
    TempDir t;
    DCPBuilder b(t.Root());
    // Guards the assumption above: if the second builder derived another id, the case would test
    // something else.
    ASSERT_EQ(b.AddTrack(track), id);
    ASSERT_TRUE(b.Write());
    VerifyResult r = Verify({.PackageDir = t.Root()});
    EXPECT_FALSE(r.error) << r.error->What();
    // The streamed text is evaluated only when the expectation fails, and then the list has a
    // first element.
    EXPECT_TRUE(r.failures.empty()) << r.failures[0].Expected;
  }
}

// A FIFO where a document should be is never opened: opening it would wait for a writer for ever.
TEST(VerifierDocuments, ADocumentThatIsNotARegularFileFailsAtOnce) {
  for (bool packingList : {false, true}) {
    SCOPED_TRACE(packingList ? "packing list" : "asset map");
    TempDir t;
    DCPBuilder b(t.Root());
    b.AddTrack({.path = "a.mxf", .size = 10});
    ASSERT_TRUE(b.Write());
    // The same two steps are tried on each document that the verifier has to read before it
    // reaches any asset.
    const std::string doc = packingList ? b.PackingListFiles()[0] : t.Path("ASSETMAP.xml");
    ASSERT_EQ(::unlink(doc.c_str()), 0);
    ASSERT_EQ(::mkfifo(doc.c_str(), 0644), 0);
    // Runs on its own thread so that the test can give up waiting. A call made here directly could
    // block the whole test program.
    auto checked = std::async(std::launch::async, [&] { return Verify({.PackageDir = t.Root()}); });
    if (checked.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the check waits on the FIFO";
      // Lets the waiting open return, so that the test can end.
      base::UniqueFd writer(::open(doc.c_str(), O_WRONLY | O_NONBLOCK));
      checked.wait();
      continue;
    }
    VerifyResult r = checked.get();
    ASSERT_TRUE(r.error);
    // The message names the document, so a user can tell which of the two is at fault.
    EXPECT_NE(r.error->What().find("read " + doc + ": not a regular file"), std::string::npos)
        << r.error->What();
  }
}

TEST_F(VerifierTest, HostilePathsAreNeverOpened) {
  // Holds the same content as the track listed below, so if the absolute path were followed, the
  // check would pass and store a hash on this file. The last expectation of the loop looks for
  // that trace.
  const std::string outside = tmp.WriteFile("outside.mxf", "secret");
  // A relative way up, an absolute path, a way up hidden behind a folder ("a/.." cancels out and
  // the second ".." leaves the package) and an empty path. All four end in the same error.
  for (const std::string& path : {std::string("../outside.mxf"), outside,
                                  std::string("a/../../outside.mxf"), std::string("")}) {
    SCOPED_TRACE(path);
    TempDir t;
    DCPBuilder b(t.Path("pkg"));
    b.AddTrack({.path = "fine.mxf", .size = 10});
    // The builder must not write this file itself, since its path lies outside the package.
    std::string id = b.AddTrack({.path = path, .content = "secret", .writeFile = false});
    ASSERT_TRUE(b.Write());
    VerifyResult r = Verify({.PackageDir = t.Path("pkg"), .Logger = log::Logger(logs.sink())});
    // One bad path ends the run with an error, although the package also holds a sound track.
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->What(), "asset-map entry " + id + ": path \"" + path +
                                   "\" is absolute or leads out of the package directory");
    EXPECT_FALSE(helpers::GetStoredHash(outside));
  }
}

// Two ways to have no path: no entry in the asset map, or an entry with an empty chunk list. Each
// comes back as an error with the asset's id in front, so a caller checking many packages can
// carry on.
TEST_F(VerifierTest, AssetsTheAssetMapDoesNotPlaceEndTheRunNotTheProcess) {
  struct Case {
    testkit::Track track;
    std::string error;
  } cases[] = {
      {{.path = "a.mxf", .size = 1, .inAssetMap = false}, "is not listed in the assetmap"},
      {{.path = "a.mxf", .size = 1, .chunks = 0}, "has no chunk in the assetmap"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir t;
    DCPBuilder b(t.Root());
    std::string id = b.AddTrack(c.track);
    ASSERT_TRUE(b.Write());
    VerifyResult r = Verify({.PackageDir = t.Root()});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->What(), "asset " + id + " " + c.error);
  }
}

TEST_F(VerifierTest, ErrorsBeforeAnyAssetIsChecked) {
  builder.AddTrack({.path = "a.mxf", .size = 1});
  ASSERT_TRUE(builder.Write());
  std::string pkl = builder.PackingListFiles()[0];
  std::string assetMap = testkit::ReadFile(dir + "/ASSETMAP.xml");

  // The temp dir's root holds the package folder but no asset map of its own.
  VerifyResult noMap = Verify({.PackageDir = tmp.Root(), .Logger = log::Logger(logs.sink())});
  ASSERT_TRUE(noMap.error);
  EXPECT_EQ(noMap.error->What(), "could not find assetmap at " + tmp.Root() + ", error: stat " +
                                     tmp.Root() + "/ASSETMAP: no such file or directory");

  // Cut off before its end tags. It does no harm to the first two cases, since no asset map names
  // it until the third.
  tmp.WriteFile("MyDCP/PKL_extra.xml", "<PackingList><AssetList>");
  std::string twoChunks = assetMap;
  // Replacing zero characters inserts: the first chunk list now holds two chunks.
  twoChunks.replace(twoChunks.find("</ChunkList>"), 0, "<Chunk><Path>x</Path></Chunk>");
  struct Case {
    std::string assetMap;
    std::string error;
  } cases[] = {
      {"<AssetMap>",
       "could not parse assetmap at " + dir + "/ASSETMAP.xml, error: XML syntax error on line 1: "},
      {twoChunks, "chunk list should have exactly one chunk"},
      {std::string(assetMap).replace(assetMap.find(base::BaseName(pkl)), base::BaseName(pkl).size(),
                                     "PKL_extra.xml"),
       "could not parse pkl at " + dir + "/PKL_extra.xml, error: XML syntax error on line 1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case overwrites the asset map of the one before; the variants were made from the text
    // read at the start, so they do not build on each other.
    tmp.WriteFile("MyDCP/ASSETMAP.xml", c.assetMap);
    VerifyResult r = run();
    ASSERT_TRUE(r.error);
    // Compares the beginning only, as the words of the XML parser follow the position.
    EXPECT_EQ(r.error->What().substr(0, c.error.size()), c.error);
    EXPECT_TRUE(r.failures.empty());
  }
  // One record from each of the three cases. The run without an asset map has a message of its own
  // and is looked at below.
  EXPECT_EQ(
      count("assetmap.parse.error") + count("asset.chunklist.error") + count("pkl.parse.error"), 3);
  for (const char* msg :
       {"assetmap.missing", "assetmap.parse.error", "asset.chunklist.error", "pkl.parse.error"}) {
    SCOPED_TRACE(msg);
    // rfind with position 0 tests for a prefix: level, message and package must lead the record,
    // with the error somewhere after them.
    EXPECT_EQ(firstLine(msg).rfind(std::string(" level=ERROR msg=") + msg + " package=", 0), 0u);
    EXPECT_NE(firstLine(msg).find(" error="), std::string::npos);
  }
}

TEST_F(VerifierTest, InteropPackageAndOddParallelism) {
  TempDir t;
  DCPBuilder b(t.Root(), Flavour::kInterop);
  // Gives the document's elements a namespace prefix, so the reader has to go by local names.
  b.Prefix("am");
  for (int i = 0; i < 6; i++)
    b.AddTrack({.path = fmt::format("r{}.mxf", i), .size = 1000 + i, .seed = uint64_t(i)});
  ASSERT_TRUE(b.Write());
  // A negative number and zero must still lead to a finished check, and 16 is more than the number
  // of tracks, so some workers may find nothing to do.
  for (int parallelism : {-3, 0, 1, 16}) {
    SCOPED_TRACE(parallelism);
    // Without IgnoreCache the first round would store the hashes and the later ones would hash
    // nothing, whatever their parallelism.
    VerifyResult r =
        Verify({.PackageDir = t.Root(), .Parallelism = parallelism, .IgnoreCache = true});
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.failures.empty());
  }
}

// A long packing list in quick mode: the checks are tiny, so what they cost is handing them to the
// workers. Handed over one at a time, with the submitter and the workers putting each other to
// sleep (every waiter woken for every task), it took seconds and a context switch or more per
// entry; the workers now take the next entry themselves and hardly ever wait.
TEST(VerifierScale, LongPackingListInQuickModeIsNotHandedOverEntryByEntry) {
  TempDir t;
  // The documents are written by hand, and all entries point to one file of a single byte, so the
  // time goes into handling entries and not into making or reading files.
  constexpr int kEntries = 20000;
  std::string am =
      "<AssetMap><AssetList><Asset><Id>urn:uuid:pkl</Id><PackingList>true</PackingList>"
      "<ChunkList><Chunk><Path>pkl.xml</Path></Chunk></ChunkList></Asset>";
  std::string pkl = "<PackingList><Id>urn:uuid:pkl</Id><AssetList>";
  for (int i = 0; i < kEntries; i++) {
    const std::string id = fmt::format("urn:uuid:{:08}", i);
    am += "<Asset><Id>" + id +
          "</Id><ChunkList><Chunk><Path>a.mxf</Path></Chunk></ChunkList></Asset>";
    // "x" is no valid hash. Quick mode must not look at it, and the size of 1 matches the file.
    pkl += "<Asset><Id>" + id + "</Id><Hash>x</Hash><Size>1</Size></Asset>";
  }
  t.WriteFile("ASSETMAP.xml", am + "</AssetList></AssetMap>");
  t.WriteFile("pkl.xml", pkl + "</AssetList></PackingList>");
  t.WriteFile("a.mxf", "a");
  // Counts the times a thread gave up the processor of its own accord, as when it sleeps on a
  // lock. Unlike a time limit, this does not depend on how fast the machine is.
  auto voluntarySwitches = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);  // every thread of the process
    return usage.ru_nvcsw;
  };
  const long before = voluntarySwitches();
  VerifyResult r = Verify({.PackageDir = t.Root(), .Quick = true, .Parallelism = 15});
  const long switches = voluntarySwitches() - before;
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.failures.empty());
  // At most one switch for ten entries, 2000 here. Even a single sleep per entry would bring
  // 20000.
  EXPECT_LT(switches, kEntries / 10);
}

}  // namespace
}  // namespace trel::verify

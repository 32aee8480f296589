/*
 * Builds packages in temporary directories, damages them in chosen ways and judges Verify by its
 * result, its log records and the hashes it leaves on the files. DCPBuilder writes the tracks,
 * packing lists and asset map, and the tests then alter files or stored hashes before a run. The
 * fixture keeps the log in memory, and counting messages shows which way an asset went, for
 * example through the stored hash or through a full read. The log grows over a whole test, so a
 * count covers every run since the last resetCounts. Tests that need several packages make their
 * own directory and builder.
 */
#include "verify/verifier.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/path.hpp"
#include "helpers/hash.hpp"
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
  // Depends on the order in which the members are declared: tmp must exist before dir is made from
  // it, and dir before builder.
  VerifierTest() : dir(tmp.Path("MyDCP")), builder(dir) {}

  // With four checks at once, failures come in no fixed order, so a test expecting several of them
  // cannot go by position unless it passes a parallelism of 1.
  VerifyResult run(bool quick = false, bool ignoreCache = false, int parallelism = 4) {
    return Verify({.PackageDir = dir,
                   .Quick = quick,
                   .Logger = log::Logger(logs.sink()),
                   .Parallelism = parallelism,
                   .IgnoreCache = ignoreCache});
  }
  // Lines logged with message `msg` since the last resetCounts().
  int count(const std::string& msg) const {
    auto lines = logs.Lines();
    // The blanks around the name keep "asset.hash.match" from also counting
    // "asset.hash.match.cached". The one behind it means that a record is found only if an
    // attribute follows the message.
    return static_cast<int>(std::count_if(
        lines.begin() + static_cast<ptrdiff_t>(mark_), lines.end(),
        [&](const std::string& l) { return l.find(" msg=" + msg + " ") != std::string::npos; }));
  }
  // Moves a mark and leaves the lines in place, so firstLine still searches the log of the whole
  // test.
  void resetCounts() { mark_ = logs.Lines().size(); }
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
  // The number of log lines that count skips, not a position in the text.
  size_t mark_ = 0;
};

TEST_F(VerifierTest, GoodPackageStoresHashesThenPassesFromTheCache) {
  builder.AddCPL("Feature");
  // This is 3145733 bytes, five more than 3 MiB, so the content does not end on a round boundary.
  // Together with the CPL, the small track and the empty one it makes the four assets counted
  // below.
  std::string a = builder.AddTrack({.path = "picture.mxf", .size = (3 << 20) + 5, .seed = 7});
  builder.AddTrack({.path = "sub/sound.mxf", .size = 1000, .seed = 8});
  builder.AddTrack({.path = "empty.mxf", .size = 0});
  ASSERT_TRUE(builder.Write());

  VerifyResult first = run();
  ASSERT_FALSE(first.error) << first.error->What();
  EXPECT_TRUE(first.failures.empty());
  EXPECT_EQ(count("asset.hash.match"), 4);
  EXPECT_EQ(count("asset.hash.stored"), 4);
  EXPECT_EQ(count("dcp.verify.success"), 1);
  EXPECT_EQ(*helpers::GetStoredHash(builder.FileOf(a)), builder.HashOf(a));

  // Without this the four full matches of the first run would still be counted, and the zeros
  // below would not hold.
  resetCounts();
  VerifyResult second = run();
  EXPECT_FALSE(second.error);
  EXPECT_TRUE(second.failures.empty());
  EXPECT_EQ(count("asset.hash.match.cached"), 4);
  // A pass from the stored hash logs its own message and returns before the record of a full
  // match.
  EXPECT_EQ(count("asset.hash.match"), 0);
  EXPECT_EQ(count("asset.hash.stored"), 0);

  resetCounts();
  VerifyResult forced = run(false, /*ignoreCache=*/true);
  EXPECT_TRUE(forced.failures.empty());
  EXPECT_EQ(count("asset.hash.match.cached"), 0);
  EXPECT_EQ(count("asset.hash.match"), 4);
  // A confirmed hash is written again even though the same value is already there.
  EXPECT_EQ(count("asset.hash.stored"), 4);
}

TEST_F(VerifierTest, LogRecordsCarryTheirAttributes) {
  std::string id = builder.AddTrack({.path = "a.mxf", .content = "abc"});
  ASSERT_TRUE(builder.Write());
  ASSERT_FALSE(run().error);
  std::string pkl = builder.PackingListFiles()[0];
  // The last 40 characters of the file name are the 36 of the UUID and four more, so the UUID
  // starts at size - 40.
  std::string pklID = "urn:uuid:" + pkl.substr(pkl.size() - 40, 36);
  // Attributes add up in the order the loggers are derived: package from Verify, the pkl pair from
  // verifyPackingList, then the four of verifyAsset. Each expected text is therefore the start of
  // the next.
  std::string pklAttrs = "package=" + dir + " pklID=" + pklID + " pklPath=" + pkl;
  // The hash is that of the content "abc" and the size is its three bytes, so both are fixed and
  // can be spelled out here.
  std::string assetAttrs = pklAttrs + " assetID=" + id + " assetPath=" + dir + "/a.mxf" +
                           " hash=\"qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\" size=3";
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
  // The test does not know the asset map's own Id, so only its prefix is checked.
  EXPECT_NE(firstLine("assetmap.parsed").find(" id=urn:uuid:"), std::string::npos);
}

TEST_F(VerifierTest, SizeMismatchInBothModes) {
  std::string id = builder.AddTrack({.path = "a.mxf", .size = 4096});
  ASSERT_TRUE(builder.Write());
  // One byte short is the smallest difference the size check has to notice.
  ASSERT_TRUE(testkit::Resize(builder.FileOf(id), 4095));
  for (bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "quick" : "full");
    VerifyResult r = run(quick);
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.failures.size(), 1u);
    // substr(9) drops the nine characters of "urn:uuid:", as failureID does. The listed size and
    // hash are filled in for a size mismatch too, because a repair needs them.
    EXPECT_EQ(r.failures[0], (VerificationFailure{id.substr(9), "a.mxf", "Size: 4096", "Size: 4095",
                                                  4096, builder.HashOf(id), FailureKind::kSize}));
  }
  // Nothing was reset between the rounds, so the quick and the full run each contribute one.
  EXPECT_EQ(count("asset.size.mismatch"), 2);
  EXPECT_EQ(count("dcp.verify.failed"), 2);
  // Even the full run stops at the size and never gets as far as a hash.
  EXPECT_EQ(count("asset.hash.match"), 0);
}

TEST_F(VerifierTest, HashMismatchReportsComputedHashAndStoresNothing) {
  std::string good = builder.AddTrack({.path = "good.mxf", .size = 5000, .seed = 1});
  std::string bad = builder.AddTrack({.path = "bad.mxf", .size = 5000, .seed = 2});
  ASSERT_TRUE(builder.Write());
  // The size stays at 5000, so the file passes the size check and only its hash can give it away.
  ASSERT_TRUE(testkit::FlipByte(builder.FileOf(bad), 4321));
  VerifyResult r = run();
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].AssetID, bad.substr(9));
  EXPECT_EQ(r.failures[0].Path, "bad.mxf");
  EXPECT_EQ(r.failures[0].Expected, builder.HashOf(bad));
  // The reported hash is compared with one computed separately from the damaged file, not merely
  // checked for being different.
  EXPECT_EQ(r.failures[0].Actual, testkit::Sha1Base64(testkit::ReadFile(builder.FileOf(bad))));
  EXPECT_EQ(r.failures[0].Kind, FailureKind::kHash);
  // Neither file had a stored hash before the run, so the good one shows that this run does store,
  // and that the bad one was left out on purpose.
  EXPECT_FALSE(helpers::GetStoredHash(builder.FileOf(bad)));
  EXPECT_TRUE(helpers::GetStoredHash(builder.FileOf(good)));
  EXPECT_EQ(count("asset.hash.mismatch"), 1);
}

TEST_F(VerifierTest, CacheRules) {
  // The steps below build on each other: the changed content can pass from the cache only because
  // the first run has stored the right hash.
  std::string id = builder.AddTrack({.path = "a.mxf", .size = 2048});
  ASSERT_TRUE(builder.Write());
  std::string file = builder.FileOf(id);

  // A stale value (an older version of the package) is ignored and replaced.
  ASSERT_TRUE(helpers::SetStoredHash(file, "AAAAAAAAAAAAAAAAAAAAAAAAAAA="));
  EXPECT_TRUE(run().failures.empty());
  EXPECT_EQ(count("asset.hash.match.cached"), 0);
  EXPECT_EQ(*helpers::GetStoredHash(file), builder.HashOf(id));

  // Content changed in place: the cache still vouches for it until it is ignored.
  ASSERT_TRUE(testkit::FlipByte(file, 0));
  resetCounts();
  EXPECT_TRUE(run().failures.empty());
  EXPECT_EQ(count("asset.hash.match.cached"), 1);
  VerifyResult forced = run(false, true);
  ASSERT_EQ(forced.failures.size(), 1u);
  // The mismatch leaves the stored value alone.
  EXPECT_EQ(*helpers::GetStoredHash(file), builder.HashOf(id));
}

// Bytes this process has read from files so far (the kernel's count, page cache included).
int64_t bytesRead() {
  // Each line there is a name with a colon and a number. Reading with >> splits at the blank, so
  // the colon stays on the key and has to be part of the comparison.
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  // Reached when the file cannot be opened or has no such line.
  return -1;
}

TEST_F(VerifierTest, QuickModeReadsNoContentAndNoAttribute) {
  std::string id = builder.AddTrack({.path = "big.mxf", .size = 8 << 20});
  ASSERT_TRUE(builder.Write());
  // A full check would report this byte as a hash mismatch, so the empty failure list below shows
  // that quick mode did not look.
  ASSERT_TRUE(testkit::FlipByte(builder.FileOf(id), 100));
  int64_t before = bytesRead();
  VerifyResult r = run(/*quick=*/true);
  int64_t read = bytesRead() - before;
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.failures.empty());
  // The limit of 256 KiB leaves room for the asset map, the packing list and the counter file
  // itself, but is a 32nd of the 8 MiB track, so reading the track would break it.
  EXPECT_LT(read, 256 << 10);
  EXPECT_EQ(count("asset.size.match"), 1);
  EXPECT_EQ(
      count("asset.hash.match.cached") + count("asset.hash.match") + count("asset.hash.mismatch"),
      0);
  // Quick mode writes no attribute either, as it has computed nothing to confirm.
  EXPECT_FALSE(helpers::GetStoredHash(builder.FileOf(id)));
}

TEST_F(VerifierTest, FullChecksCountEveryListedByteAndFileWhateverTheOutcome) {
  // The four tracks take the four ways through a full check: stored hash, wrong content, wrong
  // size and a clean match.
  const std::string cached = builder.AddTrack({.path = "cached.mxf", .size = 3000, .seed = 1});
  const std::string bad = builder.AddTrack({.path = "bad.mxf", .size = 2 << 20, .seed = 2});
  const std::string shorter = builder.AddTrack({.path = "short.mxf", .size = 700, .seed = 3});
  const std::string fine = builder.AddTrack({.path = "fine.mxf", .size = 5 << 20, .seed = 4});
  ASSERT_TRUE(builder.Write());
  ASSERT_TRUE(helpers::SetStoredHash(builder.FileOf(cached), builder.HashOf(cached)));
  ASSERT_TRUE(testkit::FlipByte(builder.FileOf(bad), 9));
  ASSERT_TRUE(testkit::Resize(builder.FileOf(shorter), 600));
  // The sum is 7343732 bytes. The shortened file counts with its listed 700 bytes, not the 600 on
  // disk, or the line would never reach its total.
  const int64_t listed = 3000 + (2 << 20) + 700 + (5 << 20);
  for (bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "quick" : "full");
    // The terminal throws its output away; only the counts matter here.
    log::Terminal screen([](std::string_view) {});
    log::ProgressCounts counted;
    {
      log::ProgressLine line(screen);
      VerifyResult r =
          Verify({.PackageDir = dir, .Quick = quick, .Parallelism = 2, .Progress = line.Counter()});
      EXPECT_FALSE(r.error);
      // Copied out because the line, and its counter with it, ends with this block.
      counted = line.Counter().Read();
    }
    // Verify puts an empty Progress in place of the one it is given in quick mode, so this counter
    // stays at zero.
    const int64_t files = quick ? 0 : 4;
    EXPECT_EQ(counted.bytesTotal, quick ? 0 : listed);
    EXPECT_EQ(counted.bytesDone, quick ? 0 : listed);
    EXPECT_EQ(counted.filesTotal, files);
    EXPECT_EQ(counted.filesDone, files);
  }
}

TEST_F(VerifierTest, MissingAssetIsAnErrorOfTheRun) {
  builder.AddTrack({.path = "here.mxf", .size = 10});
  // Listed in the package but not put on disk, so stat is the first step to fail.
  builder.AddTrack({.path = "gone.mxf", .size = 10, .writeFile = false});
  ASSERT_TRUE(builder.Write());
  VerifyResult r = run();
  ASSERT_TRUE(r.error);
  // The text is the system's alone: wrapping the asset into the error adds no words of its own.
  EXPECT_EQ(r.error->What(), "stat " + dir + "/gone.mxf: no such file or directory");
  EXPECT_TRUE(base::Is(*r.error, base::ErrNotExist));
  // A missing file is told through the error, not through the list, which holds only mismatches of
  // completed packing lists.
  EXPECT_TRUE(r.failures.empty());
  // The asset rides on the error, for reports that list it.
  const auto* missing = base::As<MissingAsset>(*r.error);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->failure.Path, "gone.mxf");
  EXPECT_EQ(missing->failure.Kind, FailureKind::kMissing);
  EXPECT_EQ(missing->failure.Expected, "Size: 10");
  EXPECT_EQ(missing->failure.Actual, "missing");
  EXPECT_NE(firstLine("asset.size.error").find("level=ERROR"), std::string::npos);
  // The error returns before either closing record is written.
  EXPECT_EQ(count("dcp.verify.success") + count("dcp.verify.failed"), 0);
}

TEST_F(VerifierTest, FailuresOfEarlierPackingListsSurviveAnErrorOfALaterOne) {
  // The file has 100 bytes and is listed with 99, which gives the first packing list a size
  // mismatch and no error.
  std::string bad = builder.AddTrack({.path = "one.mxf", .size = 100, .listedSize = 99});
  int second = builder.AddPackingList();
  builder.AddTrack({.path = "two.mxf", .size = 100, .pkl = second, .listedSize = 1});
  builder.AddTrack({.path = "missing.mxf", .size = 100, .pkl = second, .writeFile = false});
  ASSERT_TRUE(builder.Write());
  // One check at a time keeps the two entries of the second list from overlapping, so its mismatch
  // can be found before the missing file ends the list.
  VerifyResult r = run(false, false, 1);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(base::Is(*r.error, base::ErrNotExist));
  ASSERT_EQ(r.failures.size(), 1u);  // the second list's own mismatch is dropped with its error
  EXPECT_EQ(r.failures[0].AssetID, bad.substr(9));
}

TEST_F(VerifierTest, EntriesMarkedFalseAreNeverOpenedAsPackingLists) {
  // The entry is marked, but with "false". Taking the mere presence of a mark for a yes would open
  // this file, and since it is not XML the run would end in an error.
  builder.AddTrack(
      {.path = "junk.xml", .content = "not xml at all", .pkl = -1, .packingListMark = "false"});
  builder.AddTrack({.path = "x.mxf", .size = 10});
  ASSERT_TRUE(builder.Write());
  VerifyResult r = run();
  EXPECT_FALSE(r.error);
  // Only the real packing list was opened.
  EXPECT_EQ(count("pkl.found"), 1);
}

TEST_F(VerifierTest, HostilePathsAreNeverOpened) {
  const std::string outside = tmp.WriteFile("outside.mxf", "secret");
  // The cases are a climb at the start, an absolute path, a climb hidden behind a folder, and an
  // empty path.
  for (const std::string& path : {std::string("../outside.mxf"), outside,
                                  std::string("a/../../outside.mxf"), std::string("")}) {
    SCOPED_TRACE(path);
    TempDir t;
    DCPBuilder b(t.Path("pkg"));
    b.AddTrack({.path = "fine.mxf", .size = 10});
    std::string id = b.AddTrack({.path = path, .content = "secret", .writeFile = false});
    ASSERT_TRUE(b.Write());
    VerifyResult r = Verify({.PackageDir = t.Path("pkg"), .Logger = log::Logger(logs.sink())});
    ASSERT_TRUE(r.error);
    // The wording is packagePath's and not that of stat, which shows that the path was refused
    // before the file system was asked about it.
    EXPECT_EQ(r.error->What(), "asset-map entry " + id + ": path \"" + path +
                                   "\" is absolute or leads out of the package directory");
    // Had the outside file been read and confirmed, its hash would have been stored on it.
    EXPECT_FALSE(helpers::GetStoredHash(outside));
  }
}

TEST_F(VerifierTest, AssetsTheAssetMapDoesNotPlaceEndTheRunNotTheProcess) {
  struct Case {
    testkit::Track track;
    std::string error;
  } cases[] = {
      {{.path = "a.mxf", .size = 1, .inAssetMap = false}, "is not listed in the assetmap"},
      {{.path = "a.mxf", .size = 1, .chunks = 0}, "has no chunk in the assetmap"},
  };
  // The second case has an asset-map entry with an empty chunk list, which must become an error
  // before its first chunk is used.
  for (Case& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir t;
    DCPBuilder b(t.Root());
    std::string id = b.AddTrack(c.track);
    ASSERT_TRUE(b.Write());
    VerifyResult r = Verify({.PackageDir = t.Root()});
    ASSERT_TRUE(r.error);
    // Errors carry the full Id with its prefix, unlike the AssetID of a failure.
    EXPECT_EQ(r.error->What(), "asset " + id + " " + c.error);
  }
}

TEST_F(VerifierTest, ErrorsBeforeAnyAssetIsChecked) {
  builder.AddTrack({.path = "a.mxf", .size = 1});
  ASSERT_TRUE(builder.Write());
  std::string pkl = builder.PackingListFiles()[0];
  std::string assetMap = testkit::ReadFile(dir + "/ASSETMAP.xml");

  // The temporary root holds the package folder but no asset map of its own, so this also shows
  // that the search does not go down into folders.
  VerifyResult noMap = Verify({.PackageDir = tmp.Root(), .Logger = log::Logger(logs.sink())});
  ASSERT_TRUE(noMap.error);
  EXPECT_EQ(noMap.error->What(), "could not find assetmap at " + tmp.Root() + ", error: stat " +
                                     tmp.Root() + "/ASSETMAP: no such file or directory");

  tmp.WriteFile("MyDCP/PKL_extra.xml", "<PackingList><AssetList>");
  std::string twoChunks = assetMap;
  // The chunk goes into the first chunk list of the file, so the test needs the packing list to be
  // the first entry: on an ordinary asset a second chunk does not raise this error.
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
    // Each case overwrites the asset map of the one before, so the damage does not add up.
    tmp.WriteFile("MyDCP/ASSETMAP.xml", c.assetMap);
    VerifyResult r = run();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->What().substr(0, c.error.size()), c.error);
    EXPECT_TRUE(r.failures.empty());
  }
  // The three cases give one record each.
  EXPECT_EQ(
      count("assetmap.parse.error") + count("asset.chunklist.error") + count("pkl.parse.error"), 3);
  for (const char* msg :
       {"assetmap.missing", "assetmap.parse.error", "asset.chunklist.error", "pkl.parse.error"}) {
    SCOPED_TRACE(msg);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the line begins with this text.
    EXPECT_EQ(firstLine(msg).rfind(std::string(" level=ERROR msg=") + msg + " package=", 0), 0u);
    EXPECT_NE(firstLine(msg).find(" error="), std::string::npos);
  }
}

TEST_F(VerifierTest, InteropPackageAndOddParallelism) {
  TempDir t;
  DCPBuilder b(t.Root(), Flavour::kInterop);
  b.Prefix("am");
  // Sizes from 1000 to 1005 and separate seeds keep the six files apart, so a mix-up between tasks
  // would show as a mismatch.
  for (int i = 0; i < 6; i++)
    b.AddTrack({.path = fmt::format("r{}.mxf", i), .size = 1000 + i, .seed = uint64_t(i)});
  ASSERT_TRUE(b.Write());
  // Values of 0 and below must behave like 1, and 16 is more than there are assets. The cache is
  // ignored because the first round stores the hashes, which would spare later rounds the reading.
  for (int parallelism : {-3, 0, 1, 16}) {
    SCOPED_TRACE(parallelism);
    VerifyResult r =
        Verify({.PackageDir = t.Root(), .Parallelism = parallelism, .IgnoreCache = true});
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.failures.empty());
  }
  // An asset map that marks no packing list verifies as good.
  t.WriteFile("ASSETMAP", "<AssetMap><AssetList/></AssetMap>");
  VerifyResult r = Verify({.PackageDir = t.Root()});
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.failures.empty());
}

// A long packing list in quick mode: the checks are tiny, so what they cost is handing them to the
// workers. Handed over one at a time, with the submitter and the workers putting each other to
// sleep (every waiter woken for every task), it took seconds and a context switch or more per
// entry; the workers now take the next entry themselves and hardly ever wait.
TEST(VerifierScale, LongPackingListInQuickModeIsNotHandedOverEntryByEntry) {
  TempDir t;
  constexpr int kEntries = 20000;
  std::string am =
      "<AssetMap><AssetList><Asset><Id>urn:uuid:pkl</Id><PackingList>true</PackingList>"
      "<ChunkList><Chunk><Path>pkl.xml</Path></Chunk></ChunkList></Asset>";
  std::string pkl = "<PackingList><Id>urn:uuid:pkl</Id><AssetList>";
  for (int i = 0; i < kEntries; i++) {
    // Padding to eight digits turns 7 into 00000007. The Ids differ, but every entry points to the
    // same one-byte file, so 20000 assets need no more than that file on disk.
    const std::string id = fmt::format("urn:uuid:{:08}", i);
    am += "<Asset><Id>" + id +
          "</Id><ChunkList><Chunk><Path>a.mxf</Path></Chunk></ChunkList></Asset>";
    // The hash "x" matches nothing and need not, as quick mode stops after the size.
    pkl += "<Asset><Id>" + id + "</Id><Hash>x</Hash><Size>1</Size></Asset>";
  }
  t.WriteFile("ASSETMAP.xml", am + "</AssetList></AssetMap>");
  t.WriteFile("pkl.xml", pkl + "</AssetList></PackingList>");
  t.WriteFile("a.mxf", "a");
  auto voluntarySwitches = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);  // every thread of the process
    // Voluntary switches are those where a thread gave up the processor to wait, which is what
    // handing over work one entry at a time causes.
    return usage.ru_nvcsw;
  };
  const long before = voluntarySwitches();
  // No logger is given, so the records are discarded and writing them cannot add waits of its own.
  VerifyResult r = Verify({.PackageDir = t.Root(), .Quick = true, .Parallelism = 15});
  const long switches = voluntarySwitches() - before;
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.failures.empty());
  // The limit is 2000 switches, one for every ten entries; a wait for each entry would come to
  // 20000.
  EXPECT_LT(switches, kEntries / 10);
}

}  // namespace
}  // namespace trel::verify

/*
 * Exercises the chunk records on real files, writing bitmap text straight into the extended
 * attributes and reading it back. The text is a base-62 number whose binary digits are the chunks,
 * lowest bit first, with letters following the digits: "b" is 11, or binary 1011. Log output goes
 * to a memory sink, because several failures are visible only there.
 */
#include "app/manifest/chunk_state.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "helpers/xattr.hpp"
#include "log/logger.hpp"
#include "testkit/temp_dir.hpp"

namespace mf = trel::app::manifest;
using trel::helpers::GetXattr;
using trel::helpers::SetXattr;
using trel::ranger::ChunkPlan;

namespace {

constexpr int64_t kMiB16 = 16777216;

struct ChunkStateTest : ::testing::Test {
  trel::testkit::TempDir dir;
  trel::log::MemorySink sink;
  trel::log::Logger logger{sink.sink()};
  std::string path = dir.WriteFile("asset", "");

  // Lists the chunks a resume would have to fetch, asking for each one separately, so the lock and
  // the attribute are taken anew every time.
  std::vector<int64_t> missing(int64_t size) {
    std::vector<int64_t> out;
    for (const auto& c : ChunkPlan(size)) {
      if (!mf::getChunkStatusFromAttrib(logger, path, c.Index)) out.push_back(c.Index);
    }
    return out;
  }
  std::string bitmapText() { return GetXattr(path, mf::kChunksAttr).value_or("<absent>"); }
};

}  // namespace

TEST_F(ChunkStateTest, ResumeFetchesOnlyUnrecordedChunks) {
  EXPECT_EQ(missing(2 * kMiB16), (std::vector<int64_t>{0, 1}));  // no attribute: nothing done
  EXPECT_NE(sink.Text().find("unable to get xattr"), std::string::npos);

  ASSERT_TRUE(SetXattr(path, mf::kChunksAttr, "b"));  // chunks 0, 1 and 3
  // Chunk 4 lies above the highest bit of "b" and must read as not done.
  EXPECT_EQ(missing(5 * kMiB16), (std::vector<int64_t>{2, 4}));
  auto st = mf::getChunksStatusForAsset(logger, path, ChunkPlan(5 * kMiB16));
  ASSERT_FALSE(st);
  EXPECT_TRUE(trel::base::Is(st.error(), mf::errNoChunkInformation));
  // The shorter plan needs only chunks 0 and 1; the extra bit for chunk 3 does no harm.
  EXPECT_TRUE(mf::getChunksStatusForAsset(logger, path, ChunkPlan(2 * kMiB16)));
}

TEST_F(ChunkStateTest, ConcurrentRecordsLoseNoBit) {
  std::vector<std::thread> tasks;
  // `i` is captured by value because the loop changes it while the threads run. Each thread
  // rewrites the same attribute, so a lost update would leave a chunk missing.
  for (int i = 0; i < 40; i++) tasks.emplace_back([&, i] { mf::recordChunk(logger, path, i); });
  for (auto& t : tasks) t.join();
  EXPECT_TRUE(missing(40 * kMiB16).empty()) << bitmapText();
}

TEST_F(ChunkStateTest, UnparsableBitmapIsReplacedByTheChunksOwnBit) {
  ASSERT_TRUE(SetXattr(path, mf::kChunksAttr, "not base 62!"));
  EXPECT_EQ(missing(2 * kMiB16), (std::vector<int64_t>{0, 1}));
  mf::recordChunk(logger, path, 5);
  // "w" is 32, which is bit 5 alone: nothing of the unreadable text survives.
  EXPECT_EQ(bitmapText(), "w");
  EXPECT_NE(sink.Text().find("xattr get failed "), std::string::npos);
}

TEST_F(ChunkStateTest, ChunkSizeAttributeFallsBackToSixteenMebibytes) {
  struct Case {
    const char* value;  // nullptr: attribute absent
    int64_t size;
  } cases[] = {{nullptr, kMiB16},
               {"", kMiB16},
               {"1048576", 1048576},
               {"0", kMiB16},
               {"-5", kMiB16},
               {"12ab", kMiB16},
               {"99999999999999999999", kMiB16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "absent");
    // Every case gets a file of its own, so no attribute carries over from the one before.
    std::string p = dir.WriteFile(std::string("sized-") + (c.value ? c.value : "absent"), "");
    if (c.value) {
      ASSERT_TRUE(SetXattr(p, mf::kChunkSizeAttr, c.value));
    }
    EXPECT_EQ(mf::chunkSizeOf(p), c.size);
  }
}

TEST_F(ChunkStateTest, BuildCompletedChunksMarksTheWholeChunksOfAShortFile) {
  mf::buildCompletedChunks(logger, path, 40000000, 50000000);  // 40000000 / 16777216 = 2
  EXPECT_EQ(missing(50000000), (std::vector<int64_t>{2}));

  std::string longer = dir.WriteFile("longer", "");
  // 90000000 bytes would cover 5 whole chunks, but a plan for 50000000 has only 3, hence "7",
  // binary 111.
  mf::buildCompletedChunks(logger, longer, 90000000, 50000000);  // never beyond the plan
  EXPECT_EQ(GetXattr(longer, mf::kChunksAttr).value_or(""), "7");

  // The lock cannot be taken on a file that does not exist, and the log is the only sign of it, as
  // the function returns nothing.
  mf::buildCompletedChunks(logger, dir.Path("absent"), 10, 20);
  EXPECT_NE(sink.Text().find("unable to build completed chunks"), std::string::npos);
}

TEST_F(ChunkStateTest, CompletedBytesCountsTheLastChunksOwnLength) {
  ASSERT_TRUE(SetXattr(path, mf::kChunksAttr, "5"));  // chunks 0 and 2 of 16 MiB + 16 MiB + 1
  auto bits = mf::getDownloadedChunksMap(logger, path, mf::TakeLock::kYes);
  ASSERT_TRUE(bits);
  // Chunk 0 gives 16777216 bytes and chunk 2 a single one; counting chunk 2 at full size would
  // give twice 16 MiB.
  EXPECT_EQ(mf::completedBytes(*bits, ChunkPlan(2 * kMiB16 + 1)), uint64_t(kMiB16 + 1));
  mf::clearChunks(logger, path);
  // Clearing leaves an explicit zero bitmap; the attribute itself stays.
  EXPECT_EQ(bitmapText(), "0");
}

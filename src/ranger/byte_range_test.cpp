#include "ranger/byte_range.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace trel::ranger {
namespace {

TEST(ChunkPlan, CutsFilesIntoSixteenMebibyteRanges) {
  struct Case {
    int64_t size;
    std::vector<std::string> headers;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {1, {"bytes=0-0"}},
      {100, {"bytes=0-99"}},
      {kChunkSize, {"bytes=0-16777215"}},
      {2 * kChunkSize, {"bytes=0-16777215", "bytes=16777216-33554431"}},
      {2 * kChunkSize + 1,
       {"bytes=0-16777215", "bytes=16777216-33554431", "bytes=33554432-33554432"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto plan = ChunkPlan(c.size);
    ASSERT_EQ(plan.size(), static_cast<int64_t>(c.headers.size()));
    int64_t total = 0;
    for (int64_t i = 0; i < plan.size(); i++) {
      EXPECT_EQ(plan[i].Header(), c.headers[static_cast<size_t>(i)]);
      EXPECT_EQ(plan[i].Index, i);
      total += plan[i].Length();
    }
    EXPECT_EQ(total, c.size);
  }
}

// A service may claim any size: the plan of 2^62 bytes is not built up front (that aborted with
// bad_alloc), its indexes pass 2^31, and its last chunk ends at the last byte without overflow.
TEST(ChunkPlan, HugeSizesCostNothingUntilAChunkIsAskedFor) {
  const int64_t huge = int64_t{1} << 62;
  ChunkPlan plan(huge);
  EXPECT_EQ(plan.size(), huge / kChunkSize);
  EXPECT_EQ(plan.back(), (ByteRange{huge - kChunkSize, huge - 1, huge / kChunkSize - 1}));
  const int64_t max = std::numeric_limits<int64_t>::max();
  ChunkPlan widest(max, max / 2);
  ASSERT_EQ(widest.size(), 3);
  EXPECT_EQ(widest.back(), (ByteRange{2 * (max / 2), max - 1, 2}));
  int64_t seen = 0;
  for (const ByteRange& r : ChunkPlan(5, 2)) EXPECT_EQ(r.Index, seen++);
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(ChunkPlan(10, 0).size(), 1);  // no chunk size: the default
  EXPECT_TRUE(ChunkPlan(-1).empty());
}

}  // namespace
}  // namespace trel::ranger

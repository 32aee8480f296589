#include "ranger/byte_range.hpp"

#include <gtest/gtest.h>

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
    ASSERT_EQ(plan.size(), c.headers.size());
    int64_t total = 0;
    for (size_t i = 0; i < plan.size(); i++) {
      EXPECT_EQ(plan[i].Header(), c.headers[i]);
      EXPECT_EQ(plan[i].Index, static_cast<int>(i));
      total += plan[i].Length();
    }
    EXPECT_EQ(total, c.size);
  }
}

}  // namespace
}  // namespace trel::ranger

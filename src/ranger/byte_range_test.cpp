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

TEST(ByteRange, RequestCarriesTheRangeHeader) {
  ByteRange r{16777216, 33554431, 1};
  EXPECT_EQ(r.Length(), 16777216);
  auto req = r.Request(base::Context::Background(), "https://cdn.example.invalid/a?sig=1");
  ASSERT_TRUE(req) << req.error().What();
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(helpers::http::HeaderGet(req->header, "range"), "bytes=16777216-33554431");
  auto bad = r.Request(base::Context::Background(), "http://[::1/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What().rfind("parse \"http://[::1/x\": ", 0), 0u) << bad.error().What();
}

}  // namespace
}  // namespace trel::ranger

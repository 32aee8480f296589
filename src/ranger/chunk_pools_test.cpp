/*
 * Loads both pools with short sleeping tasks, two of which fail, and checks through peak counts
 * that length picks the pool and that neither pool runs more tasks than its width.
 */
#include "ranger/chunk_pools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace trel::ranger {
namespace {

using namespace std::chrono_literals;

// Tracks how many tasks of one kind run at once.
struct Gauge {
  std::atomic<int> now{0}, peak{0};
  void Enter() {
    int n = ++now;
    // A failed exchange reloads p, so a higher peak stored by another thread ends the loop.
    for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
    }
  }
};

TEST(ChunkPools, TheLengthPicksThePoolAndEachPoolKeepsItsWidth) {
  ChunkPools pools(base::ErrorPolicy::kCollectAll);
  Gauge large, small;
  auto run = [](Gauge& g) {
    g.Enter();
    std::this_thread::sleep_for(10ms);
    g.now--;
  };
  const ByteRange big{0, kSmallChunkLimit - 1, 0};  // exactly the limit: a large chunk
  // The second value is the last byte, inclusive: 0 to 524286 is 524287 bytes, one under the
  // limit.
  const ByteRange little{0, kSmallChunkLimit - 2, 0};
  for (int i = 0; i < 200; i++) {
    pools.Submit(little, [&, i]() -> base::Status {
      run(small);
      if (i == 7) return base::Fail(base::Error::New("small 7"));
      return base::Ok();
    });
    // Gives 20 large tasks, more than the 8 that may run at once.
    if (i % 10 == 0) {
      pools.Submit(big, [&, i]() -> base::Status {
        run(large);
        if (i == 50) return base::Fail(base::Error::New("large 50"));
        return base::Ok();
      });
    }
  }
  auto st = pools.Wait();
  EXPECT_LE(large.peak.load(), kLargePoolWidth);
  EXPECT_LE(small.peak.load(), kSmallPoolWidth);
  EXPECT_GT(small.peak.load(), kLargePoolWidth) << "small chunks do not queue behind large ones";
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "small 7\nlarge 50");
}

}  // namespace
}  // namespace trel::ranger

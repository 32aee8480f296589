// The plan by which chunk downloads share threads: two pools, so that many small files are not
// held up behind a few large chunks.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.hpp"
#include "base/tasks.hpp"
#include "ranger/byte_range.hpp"

namespace trel::ranger {

// Chunks of kSmallChunkLimit bytes or more run kLargePoolWidth at a time; shorter ones (the last
// chunk of an asset, whole assets under the limit) kSmallPoolWidth at a time.
inline constexpr int kLargePoolWidth = 8;
inline constexpr int kSmallPoolWidth = 64;
inline constexpr int64_t kSmallChunkLimit = int64_t{512} * 1024;

class ChunkPools {
 public:
  // `largeWidth` (below 1 counts as 1) replaces kLargePoolWidth where a caller sets the width of
  // large chunks (the link downloader's parallelism).
  explicit ChunkPools(base::ErrorPolicy policy = base::ErrorPolicy::kFirst,
                      int largeWidth = kLargePoolWidth);
  ChunkPools(const ChunkPools&) = delete;
  ChunkPools& operator=(const ChunkPools&) = delete;
  ~ChunkPools() = default;  // waits for every task, the small pool's first

  // Runs `task` in the pool that `chunk`'s length picks; blocks while that pool is full.
  void Submit(const ByteRange& chunk, std::function<base::Status()> task);
  // Waits for both pools; the error of each, as its policy keeps them, joined when both failed.
  base::Status Wait();

 private:
  base::BoundedPool large_;
  base::BoundedPool small_;
};

}  // namespace trel::ranger

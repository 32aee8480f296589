/*
 * Routes download tasks to one of two bounded pools by the length of their chunk and merges the
 * outcome of both pools into one status.
 */
#include "ranger/chunk_pools.hpp"

#include <utility>

namespace trel::ranger {

ChunkPools::ChunkPools(base::ErrorPolicy policy)
    : large_(kLargePoolWidth, policy), small_(kSmallPoolWidth, policy) {}

void ChunkPools::Submit(const ByteRange& chunk, std::function<base::Status()> task) {
  (chunk.Length() >= kSmallChunkLimit ? large_ : small_).Submit(std::move(task));
}

base::Status ChunkPools::Wait() {
  base::Status small = small_.Wait();
  base::Status large = large_.Wait();
  // The small pool's error comes first in the joined text.
  if (!small && !large) return base::Fail(base::Join({small.error(), large.error()}));
  return small ? large : small;
}

}  // namespace trel::ranger

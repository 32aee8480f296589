#include "ranger/byte_range.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace trel::ranger {

std::string ByteRange::Header() const { return fmt::format("bytes={}-{}", From, To); }

std::vector<ByteRange> ChunkPlan(int64_t size, int64_t chunkSize) {
  std::vector<ByteRange> plan;
  for (int64_t k = 0; k * chunkSize < size; k++) {
    plan.push_back(
        ByteRange{k * chunkSize, std::min(size - 1, (k + 1) * chunkSize - 1), static_cast<int>(k)});
  }
  return plan;
}

}  // namespace trel::ranger

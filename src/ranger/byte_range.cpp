#include "ranger/byte_range.hpp"

#include <fmt/format.h>

namespace trel::ranger {

std::string ByteRange::Header() const { return fmt::format("bytes={}-{}", From, To); }

ChunkPlan::ChunkPlan(int64_t size, int64_t chunkSize)
    : size_(size),
      chunkSize_(chunkSize > 0 ? chunkSize : kChunkSize),
      count_(size > 0 ? (size - 1) / chunkSize_ + 1 : 0) {}

// Written so that nothing overflows for any size up to the largest int64_t.
ByteRange ChunkPlan::operator[](int64_t k) const {
  const int64_t from = k * chunkSize_;
  const int64_t to = size_ - 1 - from < chunkSize_ ? size_ - 1 : from + chunkSize_ - 1;
  return ByteRange{from, to, k};
}

}  // namespace trel::ranger

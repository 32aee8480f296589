// Byte ranges of a file and the plan that cuts a file into chunks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trel::ranger {

inline constexpr int64_t kChunkSize = 16 * 1024 * 1024;

struct ByteRange {
  int64_t From = 0;  // first byte
  int64_t To = 0;    // last byte, inclusive
  int Index = 0;     // position in the file's chunk plan

  int64_t Length() const { return To - From + 1; }
  // "bytes=<From>-<To>": the Range header's value and the key of a chunk in download records.
  std::string Header() const;

  bool operator==(const ByteRange&) const = default;
};

// The chunks of a file of `size` bytes: k = 0, 1, ... while k * chunkSize < size, each
// [k * chunkSize, min(size, (k + 1) * chunkSize) - 1]. A file of size 0 has none.
std::vector<ByteRange> ChunkPlan(int64_t size, int64_t chunkSize = kChunkSize);

}  // namespace trel::ranger

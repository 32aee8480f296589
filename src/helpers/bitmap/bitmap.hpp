// The chunk bitmap of a download: an unbounded non-negative integer whose bit i says that chunk i
// is on disk, kept in an extended attribute as base-62 text (0-9, a-z, A-Z).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace trel::helpers::bitmap {

class BitMap {
 public:
  BitMap() = default;  // no bit set: "0"

  void Set(size_t index, bool value);
  bool Test(size_t index) const;
  // One more than the highest index whose bit may be set: no bit at or past it is set.
  size_t BitLength() const { return words_.size() * 32; }
  // Base 62, most significant digit first, no sign, no leading zeros; "0" when no bit is set.
  std::string String() const;
  bool operator==(const BitMap&) const = default;

 private:
  friend base::Result<BitMap> NewBitMapFrom(std::string_view text);
  void trim();
  std::vector<uint32_t> words_;  // least significant first, no high zero words
};

// Parses base-62 text (leading zeros allowed); fails with "bitmap string '<text>' is invalid" for
// anything else, the empty text included.
base::Result<BitMap> NewBitMapFrom(std::string_view text);

}  // namespace trel::helpers::bitmap

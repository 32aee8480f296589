// Byte ranges of a file and the plan that cuts a file into chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace trel::ranger {

inline constexpr int64_t kChunkSize = int64_t{16} * 1024 * 1024;

struct ByteRange {
  int64_t From = 0;   // first byte
  int64_t To = 0;     // last byte, inclusive
  int64_t Index = 0;  // position in the file's chunk plan

  int64_t Length() const { return To - From + 1; }
  // "bytes=<From>-<To>": the Range header's value and the key of a chunk in download records.
  std::string Header() const;

  bool operator==(const ByteRange&) const = default;
};

// The chunks of a file of `size` bytes: k = 0, 1, ... while k * chunkSize < size, each
// [k * chunkSize, min(size, (k + 1) * chunkSize) - 1]. A file of size 0 (or less) has none. Chunks
// are made when asked for, so a plan costs the same whatever the size a service claims.
class ChunkPlan {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ByteRange;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = ByteRange;

    Iterator() = default;
    ByteRange operator*() const { return (*plan_)[k_]; }
    Iterator& operator++() {
      k_++;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      k_++;
      return old;
    }
    bool operator==(const Iterator& o) const { return k_ == o.k_; }

   private:
    friend class ChunkPlan;
    Iterator(const ChunkPlan* plan, int64_t k) : plan_(plan), k_(k) {}
    const ChunkPlan* plan_ = nullptr;
    int64_t k_ = 0;
  };

  // `chunkSize` below 1 counts as kChunkSize.
  explicit ChunkPlan(int64_t size, int64_t chunkSize = kChunkSize);

  int64_t size() const { return count_; }  // the number of chunks
  bool empty() const { return count_ == 0; }
  // Chunk k, 0 <= k < size().
  ByteRange operator[](int64_t k) const;
  ByteRange back() const { return (*this)[count_ - 1]; }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, count_); }

 private:
  int64_t size_;
  int64_t chunkSize_;
  int64_t count_;
};

}  // namespace trel::ranger

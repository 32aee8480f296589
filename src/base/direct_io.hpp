// Reads and writes that bypass the page cache (O_DIRECT), and the page-aligned memory they need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "base/unique_fd.hpp"

namespace trel::base {

// Offsets, lengths and buffer addresses of direct I/O are multiples of this: the page size, which
// covers the logical block size of the disks and file systems this runs on.
constexpr size_t kDirectAlign = 4096;

struct PageFree {
  void operator()(unsigned char* p) const {
    ::operator delete[](p, std::align_val_t{kDirectAlign});
  }
};
using PageBuffer = std::unique_ptr<unsigned char[], PageFree>;

// `size` bytes (uninitialised) starting on a page boundary.
PageBuffer NewPageBuffer(size_t size);

// `n` rounded down / up to a multiple of kDirectAlign.
constexpr int64_t AlignDown(int64_t n) { return n - n % static_cast<int64_t>(kDirectAlign); }
constexpr int64_t AlignUp(int64_t n) {
  return AlignDown(n + static_cast<int64_t>(kDirectAlign) - 1);
}

// A second descriptor of the file open as `fd`, with the same access mode, whose reads and writes
// bypass the page cache. Invalid when that cannot be had (a file system without direct I/O, no
// /proc): the caller then goes through `fd` itself. Reopening the open file itself, not its
// path, reaches the same file even if the path was replaced meanwhile.
UniqueFd ReopenDirect(int fd);

}  // namespace trel::base

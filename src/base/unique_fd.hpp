// Ownership of a file descriptor: whoever holds the UniqueFd closes it, on every path.
#pragma once

#include <unistd.h>

#include <utility>

namespace trel::base {

// A move-only owner of one file descriptor (negative: none). The destructor closes it; close
// errors there are lost, so a writer that must know whether its data reached the file calls
// Close() itself first.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes ownership of `fd`, which may be negative (a failed open) and then owns nothing.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, still owned; negative when there is none.
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it; the caller owns the returned value.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the owned descriptor (if any) and takes `fd` instead.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

  // Closes now and returns what close(2) returned: 0, or -1 with errno set (a delayed write
  // error on some file systems). Owns nothing afterwards; with nothing owned, returns 0.
  int Close() noexcept {
    const int old = release();
    return old >= 0 ? ::close(old) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace trel::base

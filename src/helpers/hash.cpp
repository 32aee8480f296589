#include "helpers/hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "base/direct_io.hpp"
#include "base/eintr.hpp"
#include "base/fs.hpp"
#include "base/sha1.hpp"
#include "base/unique_fd.hpp"
#include "helpers/xattr.hpp"

namespace trel::helpers {
namespace {

using base::UniqueFd;

// One thread, large reads into one page-aligned block. The digest is most of the cost and the
// copy out of the page cache the rest: a block this size needs few system calls and stays in the
// core's cache between the copy and the digest, and the kernel copies into a page-aligned block
// measurably faster (3-4% of the whole hash here). Nothing waits on another thread, so a busy
// machine slows a hash no more than any other single-threaded reader. The block is the whole
// memory of a hash, so that many parallel hashes stay within a small budget.
constexpr size_t kBlockSize = 256 << 10;

base::Status digestAll(int fd, const std::string& path, base::Sha1& sha,
                       const std::function<void(int64_t)>& onRead) {
  const base::PageBuffer block = base::NewPageBuffer(kBlockSize);
  for (;;) {
    const ssize_t n = base::RetryInterrupted([&] { return ::read(fd, block.get(), kBlockSize); });
    if (n < 0) return base::Fail(base::SysError("read", path, errno));
    if (n == 0) return base::Ok();
    sha.Update(block.get(), static_cast<size_t>(n));
    if (onRead) onRead(n);
  }
}

base::Result<struct stat> statOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::SysError("stat", path, errno));
  return st;
}

std::string stampText(const struct stat& st) {
  return fmt::format("size={} mtime={}.{:09} ino={}", st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ino);
}

using Nanos = std::chrono::nanoseconds;

Nanos sinceEpoch(const timespec& t) { return std::chrono::seconds(t.tv_sec) + Nanos(t.tv_nsec); }

// How far the coarse clock, from which the kernel takes file time stamps, is still short of making
// every later write of the file give it another modification time. A whole-second time stamp
// hints at a file system that keeps only seconds (or two of them): the next write within that
// time would get the same stamp.
Nanos unsettledFor(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const Nanos granularity = st.st_mtim.tv_nsec == 0 ? std::chrono::seconds(2) : Nanos(0);
  return sinceEpoch(st.st_mtim) + granularity - sinceEpoch(now) + Nanos(1);
}

constexpr Nanos kMaxSettle = std::chrono::milliseconds(2100);

}  // namespace

base::Result<std::string> HashOpenFile(int fd, const std::string& path,
                                       const std::function<void(int64_t)>& onRead) {
  // Whole-file sequential reads: let the kernel read ahead aggressively.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  base::Sha1 sha;
  if (auto st = digestAll(fd, path, sha, onRead); !st)
    return base::Fail(base::Errorf("failed to copy file: {}", st.error()));
  return sha.FinishBase64();
}

base::Result<std::string> HashFile(const std::string& path,
                                   const std::function<void(int64_t)>& onRead) {
  auto fd = base::Open(path, O_RDONLY);
  if (!fd) return base::Fail(base::Errorf("failed to open file: {}", fd.error()));
  return HashOpenFile(fd->get(), path, onRead);
}

base::Result<std::string> FileStamp(int fd, const std::string& path) {
  TREL_TRY_ASSIGN(const struct stat st, statOf(fd, path));
  return stampText(st);
}

base::Result<std::string> SettledStamp(int fd, const std::string& path) {
  // A file still being written moves on while we wait: a few rounds, then it is not cached.
  for (int round = 0; round < 3; round++) {
    TREL_TRY_ASSIGN(const struct stat before, statOf(fd, path));
    const Nanos wait = unsettledFor(before);
    if (wait <= Nanos(0)) return stampText(before);
    if (wait > kMaxSettle) return std::string();
    std::this_thread::sleep_for(wait);
    TREL_TRY_ASSIGN(const struct stat after, statOf(fd, path));
    if (stampText(after) == stampText(before)) return stampText(after);
  }
  return std::string();
}

base::Result<std::string> GetStoredHash(const std::string& path) {
  return GetXattr(path, std::string(kHashAttr));
}

base::Result<std::string> CachedHash(int fd, const std::string& path) {
  TREL_TRY_ASSIGN(std::string hash, GetXattr(fd, path, std::string(kHashAttr)));
  auto stamp = GetXattr(fd, path, std::string(kHashStampAttr));
  if (!stamp) {
    if (base::ErrnoOf(stamp.error()) != ENODATA) return base::Fail(stamp.error());
    return base::Fail(base::Errorf("cached hash of {} has no stamp", path));
  }
  TREL_TRY_ASSIGN(const std::string now, FileStamp(fd, path));
  if (*stamp != now) {
    return base::Fail(
        base::Errorf("cached hash of {} is stale: the file changed since it was hashed", path));
  }
  return hash;
}

base::Result<std::string> CachedHash(const std::string& path, struct stat* seen) {
  // Opening a FIFO could wait for a writer, opening a device could act on it: neither is opened.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::SysError("stat", path, errno));
  if (seen != nullptr) *seen = st;
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("{}: not a regular file", path));
  TREL_TRY_ASSIGN(const UniqueFd fd, base::Open(path, O_RDONLY | O_NONBLOCK));
  return CachedHash(fd.get(), path);
}

base::Status StoreHash(int fd, const std::string& path, std::string_view hash,
                       const std::string& stamp) {
  if (stamp.empty())
    return base::Fail(base::Errorf("{} changed too recently to cache its hash", path));
  TREL_TRY_ASSIGN(const std::string now, FileStamp(fd, path));
  if (now != stamp) return base::Fail(base::Errorf("{} changed while it was hashed", path));
  // The hash first: a stamp never stands beside a hash it was not taken for, and a crash between
  // the two leaves a hash without a stamp, which is hashed again.
  TREL_TRY(SetXattr(fd, path, std::string(kHashAttr), hash));
  return SetXattr(fd, path, std::string(kHashStampAttr), stamp);
}

base::Status ForgetHash(const std::string& path) {
  for (std::string_view name : {kHashAttr, kHashStampAttr}) {
    auto st = RemoveXattr(path, std::string(name));
    if (!st && base::ErrnoOf(st.error()) != ENODATA && !base::Is(st.error(), base::ErrNotExist))
      return st;
  }
  return base::Ok();
}

}  // namespace trel::helpers

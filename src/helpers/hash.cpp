#include "helpers/hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/direct_io.hpp"
#include "base/fs.hpp"
#include "base/sha1.hpp"
#include "base/unique_fd.hpp"
#include "helpers/xattr.hpp"

namespace trel::helpers {
namespace {

using base::UniqueFd;

base::Result<UniqueFd> openForReading(const std::string& path) {
  TREL_TRY_ASSIGN(UniqueFd fd, base::Open(path, O_RDONLY));
  // Whole-file sequential reads: let the kernel read ahead aggressively.
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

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
    const ssize_t n = ::read(fd, block.get(), kBlockSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SysError("read", path, errno));
    if (n == 0) return base::Ok();
    sha.Update(block.get(), static_cast<size_t>(n));
    if (onRead) onRead(n);
  }
}

}  // namespace

base::Result<std::string> HashFile(const std::string& path,
                                   const std::function<void(int64_t)>& onRead) {
  auto fd = openForReading(path);
  if (!fd) return base::Fail(base::Errorf("failed to open file: {}", fd.error()));
  base::Sha1 sha;
  base::Result<std::string> text = [&]() -> base::Result<std::string> {
    TREL_TRY(digestAll(fd->get(), path, sha, onRead));
    return sha.FinishBase64();
  }();
  if (!text) return base::Fail(base::Errorf("failed to copy file: {}", text.error()));
  return text;
}

base::Result<std::string> GetStoredHash(const std::string& path) {
  return GetXattr(path, std::string(kHashAttr));
}

base::Status SetStoredHash(const std::string& path, std::string_view hash) {
  return SetXattr(path, std::string(kHashAttr), hash);
}

base::Status RemoveStoredHash(const std::string& path) {
  return RemoveXattr(path, std::string(kHashAttr));
}

}  // namespace trel::helpers

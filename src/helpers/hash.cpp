#include "helpers/hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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

// Reading and hashing overlap: a reader thread copies blocks out of the page cache into a small
// ring while the caller digests the blocks already filled. Measured on a warm 2 GiB file, this
// lifts SHA-1 from about 1.25 to 1.45-1.5 GB/s (the digest's own speed). Four blocks of 256 KiB
// keep a hash at 1 MiB of buffers, so that many parallel hashes stay within a small budget.
constexpr size_t kBlockSize = 256 << 10;
constexpr size_t kBlocks = 4;

class BlockRing {
 public:
  struct Block {
    std::unique_ptr<unsigned char[]> data =
        std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
    ssize_t len = 0;  // 0: end of file; negative: read failed with `err`
    int err = 0;
    bool full = false;
  };

  // Producer side: waits until block i is free, then publishes what was read into it.
  Block& AwaitEmpty(size_t i) { return await(i, false); }
  void Publish(size_t i, ssize_t len, int err) {
    {
      std::lock_guard lock(mu_);
      blocks_[i].len = len;
      blocks_[i].err = err;
      blocks_[i].full = true;
    }
    cv_.notify_all();
  }
  // Consumer side: waits until block i is filled, then hands it back.
  const Block& AwaitFull(size_t i) { return await(i, true); }
  void Release(size_t i) {
    {
      std::lock_guard lock(mu_);
      blocks_[i].full = false;
    }
    cv_.notify_all();
  }

 private:
  Block& await(size_t i, bool full) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return blocks_[i].full == full; });
    return blocks_[i];
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::array<Block, kBlocks> blocks_;
};

// Fills the ring in order until end of file or a read error, which ends the last block it fills.
void readBlocks(int fd, BlockRing& ring) {
  for (size_t i = 0;; i = (i + 1) % kBlocks) {
    BlockRing::Block& b = ring.AwaitEmpty(i);
    ssize_t n = 0;
    do {
      n = ::read(fd, b.data.get(), kBlockSize);
    } while (n < 0 && errno == EINTR);
    ring.Publish(i, n, n < 0 ? errno : 0);
    if (n <= 0) return;
  }
}

// Digests every block the reader fills; returns only at the block that ends the file, so the
// reader never waits for a block that nobody will release.
base::Status digestAll(int fd, const std::string& path, base::Sha1& sha,
                       const std::function<void(int64_t)>& onRead) {
  BlockRing ring;
  std::jthread reader;
  try {
    reader = std::jthread(readBlocks, fd, std::ref(ring));
  } catch (const std::system_error& e) {
    return base::Fail(base::Error::New(fmt::format("read {}: {}", path, e.what())));
  }
  for (size_t i = 0;; i = (i + 1) % kBlocks) {
    const BlockRing::Block& b = ring.AwaitFull(i);
    if (b.len < 0) return base::Fail(base::SysError("read", path, b.err));
    if (b.len == 0) return base::Ok();
    sha.Update(b.data.get(), static_cast<size_t>(b.len));
    if (onRead) onRead(b.len);
    ring.Release(i);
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

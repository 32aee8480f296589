#include "helpers/prefix_hasher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/direct_io.hpp"
#include "base/fs.hpp"
#include "base/sha1.hpp"
#include "base/unique_fd.hpp"

namespace trel::helpers {
namespace {

constexpr size_t kBlock = 1 << 20;

// Reads up to `want` (at most kBlock) bytes at `at` into `buf`. The chunks were written past the
// page cache, so whole pages are read past it too (`direct`, when valid) instead of being copied
// into the cache only to be hashed once; the page cache serves what is not page-aligned, and
// everything where the file system has no direct reads.
ssize_t readAt(int fd, base::UniqueFd& direct, unsigned char* buf, size_t want, int64_t at) {
  if (direct && at % static_cast<int64_t>(base::kDirectAlign) == 0) {
    const auto whole = static_cast<size_t>(base::AlignUp(static_cast<int64_t>(want)));
    const ssize_t n = ::pread(direct.get(), buf, whole, at);
    if (n >= 0) return std::min(n, static_cast<ssize_t>(want));
    if (errno != EINVAL) return n;
    direct.reset();
  }
  return ::pread(fd, buf, want, at);
}

}  // namespace

PrefixHasher::PrefixHasher(std::string path, ranger::ChunkPlan chunks)
    : path_(std::move(path)), chunks_(chunks) {}

PrefixHasher::~PrefixHasher() {
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// The worker starts with the first ready chunk (or at Finish), so the hashers of a link's many
// assets that have not begun to arrive hold no thread. A file of one chunk has nothing to overlap
// with: Finish hashes it on the caller's thread and no worker is ever started.
bool PrefixHasher::needsWorker() const { return chunks_.size() > 1; }

void PrefixHasher::startLocked() {
  if (needsWorker() && !worker_.joinable()) worker_ = std::thread([this] { run(); });
}

void PrefixHasher::Ready(int64_t index) {
  {
    std::lock_guard lock(mu_);
    if (index >= hashed_) ready_.insert(index);
    startLocked();
  }
  cv_.notify_all();
}

base::Result<std::string> PrefixHasher::Finish() {
  if (!needsWorker()) {
    run();
    std::lock_guard lock(mu_);
    return *result_;
  }
  std::unique_lock lock(mu_);
  startLocked();
  cv_.wait(lock, [&] { return result_.has_value(); });
  return *result_;
}

void PrefixHasher::run() {
  auto finish = [&](base::Result<std::string> r) {
    std::lock_guard lock(mu_);
    result_ = std::move(r);
    cv_.notify_all();
  };
  auto copyFailed = [&](base::Error e) {
    finish(base::Fail(base::Errorf("failed to copy file: {}", e)));
  };
  // Waits for chunk i, the next to hash; false when the work was abandoned.
  auto await = [&](int64_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_.count(i) || abandoned_; });
    ready_.erase(i);
    hashed_ = i + 1;
    return !abandoned_;
  };
  if (!chunks_.empty() && !await(0)) return;
  auto opened = base::Open(path_, O_RDONLY);
  if (!opened) return finish(base::Fail(base::Errorf("failed to open file: {}", opened.error())));
  const base::UniqueFd fd = std::move(*opened);
  base::UniqueFd direct = base::ReopenDirect(fd.get());
  base::Sha1 sha;
  const base::PageBuffer buf = base::NewPageBuffer(kBlock);
  // Reads [at, to] (to < 0: up to the end of the file) into the digest; false after a failure.
  auto digest = [&](int64_t at, int64_t to) {
    while (to < 0 || at <= to) {
      const size_t want =
          to < 0 ? kBlock : static_cast<size_t>(std::min<int64_t>(kBlock, to - at + 1));
      const ssize_t n = readAt(fd.get(), direct, buf.get(), want, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        copyFailed(base::SysError("read", path_, errno));
        return false;
      }
      if (n == 0) {
        if (to < 0) return true;
        copyFailed(base::Errorf("{} ends before {} bytes", path_, to + 1));
        return false;
      }
      sha.Update(buf.get(), static_cast<size_t>(n));
      at += n;
    }
    return true;
  };
  for (int64_t i = 0; i < chunks_.size(); i++) {
    if (i > 0 && !await(i)) return;
    if (!digest(chunks_[i].From, chunks_[i].To)) return;
  }
  // Whatever lies past the planned length is part of the file's hash too.
  if (!digest(chunks_.empty() ? 0 : chunks_.back().To + 1, -1)) return;
  auto text = sha.FinishBase64();
  if (!text) return copyFailed(text.error());
  finish(std::move(*text));
}

}  // namespace trel::helpers

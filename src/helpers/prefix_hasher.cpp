#include "helpers/prefix_hasher.hpp"

#include <aio.h>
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

// Two blocks of at most this size are the hasher's whole memory.
constexpr size_t kBlock = 512 << 10;

// The block for a file of `length` bytes: no larger than the file needs, so that the hash of a
// small file does not map and unmap a megabyte.
size_t blockFor(int64_t length) {
  return static_cast<size_t>(
      std::clamp<int64_t>(base::AlignUp(length), base::kDirectAlign, static_cast<int64_t>(kBlock)));
}

// Reads a file block by block, one block ahead of its caller, so that the disk fills the next
// block while the caller digests the current one (glibc's asynchronous reads). The chunks were
// written past the page cache, so whole pages are read past it too instead of being copied into
// the cache only to be hashed once; the page cache serves what is not page-aligned, and
// everything where the file system has no direct reads.
class BlockReader {
 public:
  BlockReader(int fd, size_t block)
      : fd_(fd),
        block_(block),
        direct_(base::ReopenDirect(fd)),
        blocks_{base::NewPageBuffer(block), base::NewPageBuffer(block)} {}
  ~BlockReader() { (void)wait(); }  // a read in flight still fills its block
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  size_t Block() const { return block_; }

  // Starts reading up to `want` (at most Block()) bytes at `at`, into the block not handed out by
  // the last Take.
  void Ask(int64_t at, size_t want) {
    current_ = 1 - current_;
    at_ = at;
    want_ = want;
    start(direct_ && at % static_cast<int64_t>(base::kDirectAlign) == 0);
  }

  // Waits for the read asked for last; gives its bytes in `*data` and their count, or -1 with
  // errno set.
  ssize_t Take(const unsigned char** data) {
    ssize_t n = wait();
    if (n < 0 && errno == EINVAL && askedDirect_) {
      direct_.reset();  // refused after all: the page cache serves the rest
      start(false);
      n = wait();
    }
    *data = blocks_[current_].get();
    return n < 0 ? n : std::min(n, static_cast<ssize_t>(want_));
  }

 private:
  void start(bool direct) {
    askedDirect_ = direct;
    cb_ = {};
    cb_.aio_fildes = direct ? direct_.get() : fd_;
    cb_.aio_buf = blocks_[current_].get();
    cb_.aio_nbytes =
        direct ? static_cast<size_t>(base::AlignUp(static_cast<int64_t>(want_))) : want_;
    cb_.aio_offset = at_;
    startErr_ = ::aio_read(&cb_) == 0 ? 0 : errno;
    pending_ = true;
  }

  ssize_t wait() {
    if (!pending_) return 0;
    pending_ = false;
    int err = startErr_;
    if (err == 0) {
      const aiocb* list[] = {&cb_};
      while (::aio_error(&cb_) == EINPROGRESS) ::aio_suspend(list, 1, nullptr);
      err = ::aio_error(&cb_);
      const ssize_t n = ::aio_return(&cb_);
      if (n >= 0) return n;
    }
    errno = err;
    return -1;
  }

  int fd_;
  size_t block_;
  base::UniqueFd direct_;
  base::PageBuffer blocks_[2];
  int current_ = 1;
  int64_t at_ = 0;
  size_t want_ = 0;
  bool askedDirect_ = false;
  bool pending_ = false;
  int startErr_ = 0;
  aiocb cb_{};
};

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
  auto copyFailed = [&](const base::Error& e) {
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
  base::Sha1 sha;
  BlockReader reader(fd.get(), blockFor(chunks_.empty() ? 0 : chunks_.back().To + 1));
  // Reads [at, to] (to < 0: up to the end of the file) into the digest; false after a failure.
  auto digest = [&](int64_t at, int64_t to) {
    auto want = [&](int64_t from) {
      const auto block = static_cast<int64_t>(reader.Block());
      return static_cast<size_t>(to < 0 ? block : std::min<int64_t>(block, to - from + 1));
    };
    reader.Ask(at, want(at));
    for (;;) {
      const unsigned char* data = nullptr;
      const ssize_t n = reader.Take(&data);
      if (n < 0) {
        copyFailed(base::SysError("read", path_, errno));
        return false;
      }
      if (n == 0) {
        if (to < 0) return true;
        copyFailed(base::Errorf("{} ends before {} bytes", path_, to + 1));
        return false;
      }
      at += n;
      const bool more = to < 0 || at <= to;
      if (more) reader.Ask(at, want(at));
      sha.Update(data, static_cast<size_t>(n));
      if (!more) return true;
    }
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

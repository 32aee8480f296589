#include "helpers/prefix_hasher.hpp"

#include <aio.h>
#include <fcntl.h>
#include <sys/stat.h>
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

// Whether the file at `path` is a regular file of exactly `size` bytes.
bool endsAt(const std::string& path, int64_t size) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

// Two blocks of at most this size are the hasher's whole memory. While the other chunks of the
// file are being written, a read waits long whatever its size (on a busy machine 0.9 ms for
// 512 KiB, 2.3 ms for 2 MiB): with 512 KiB the reads kept the hashers of a 4 GiB download 0.75 s
// behind its last chunk, with 2 MiB 0.3 s.
constexpr size_t kBlock = 2 << 20;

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

// The file as the worker reads it back: opened at its first read.
class PrefixHasher::Reader {
 public:
  Reader(base::UniqueFd fd, size_t block) : fd_(std::move(fd)), blocks_(fd_.get(), block) {}
  BlockReader& Blocks() { return blocks_; }

 private:
  base::UniqueFd fd_;
  BlockReader blocks_;  // last: its reads in flight end before the file is closed
};

PrefixHasher::PrefixHasher(std::string path, ranger::ChunkPlan chunks)
    : path_(std::move(path)), chunks_(chunks), state_(static_cast<size_t>(chunks_.size())) {}

PrefixHasher::~PrefixHasher() {
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// A file of one chunk has nothing to overlap with: Finish reads back what is left on the caller's
// thread and no worker is ever started.
bool PrefixHasher::needsWorker() const { return chunks_.size() > 1; }

void PrefixHasher::startLocked() {
  if (needsWorker() && !worker_.joinable() && readableLocked())
    worker_ = std::thread([this] { run(); });
  cv_.notify_all();
}

bool PrefixHasher::readableLocked() {
  if (current_ == chunks_.size()) return true;
  return chunks_[current_].From + state_[current_].written > next_;
}

int64_t PrefixHasher::endOf(int64_t index) const { return chunks_[index].To + 1; }

void PrefixHasher::advanceLocked() {
  while (current_ < chunks_.size() && state_[current_].ready && next_ == endOf(current_)) {
    current_++;
    begins_ = 0;
    atCurrent_ = sha_;
  }
}

void PrefixHasher::takeBackLocked() {
  sha_ = atCurrent_;
  next_ = chunks_[current_].From;
}

void PrefixHasher::Begin(int64_t index) {
  std::lock_guard lock(mu_);
  state_[index] = Chunk{};
  if (index != current_) return;
  begins_++;
  // A read back in flight takes it back when it ends; the chunk's own writer is the caller.
  if (!busy_ && next_ > chunks_[index].From) takeBackLocked();
}

void PrefixHasher::Wrote(int64_t index, int64_t at, std::span<const unsigned char> bytes) {
  std::unique_lock lock(mu_);
  const auto end = at + static_cast<int64_t>(bytes.size());
  state_[index].written = end - chunks_[index].From;
  if (index == current_ && at == next_ && !busy_) {
    busy_ = true;
    lock.unlock();
    sha_.Update(bytes.data(), bytes.size());
    lock.lock();
    busy_ = false;
    next_ = end;
    advanceLocked();
  }
  startLocked();
}

WrittenBytes PrefixHasher::WritesOf(int64_t index) {
  return
      [this, index](int64_t at, std::span<const unsigned char> bytes) { Wrote(index, at, bytes); };
}

void PrefixHasher::Ready(int64_t index) {
  std::lock_guard lock(mu_);
  state_[index] = Chunk{.written = chunks_[index].Length(), .ready = true};
  if (!busy_) advanceLocked();
  startLocked();
}

base::Result<std::string> PrefixHasher::Finish() {
  if (!needsWorker()) {
    run();
  } else {
    std::unique_lock lock(mu_);
    startLocked();
    cv_.wait(lock, [&] { return result_.has_value(); });
  }
  std::lock_guard lock(mu_);
  return *result_;
}

// Reads back, whenever the digest is idle, what the current chunk has written past it; once every
// chunk is digested, whatever lies past the planned length too, which is part of the file's hash.
void PrefixHasher::run() {
  std::optional<Reader> reader;
  std::unique_lock lock(mu_);
  auto finish = [&](base::Result<std::string> r) {
    result_ = std::move(r);
    cv_.notify_all();
  };
  for (;;) {
    cv_.wait(lock, [&] { return abandoned_ || (!busy_ && readableLocked()); });
    if (abandoned_) return;
    const bool tail = current_ == chunks_.size();
    const int64_t from = next_;
    const int64_t to = tail ? -1 : chunks_[current_].From + state_[current_].written - 1;
    const int64_t begins = begins_;
    busy_ = true;
    lock.unlock();
    base::Status read = base::Ok();
    // Nothing past the planned length and everything before it digested as it was written: a
    // small file handed over whole is not opened again.
    const bool whole = tail && !reader && endsAt(path_, from);
    if (!reader && !whole) {
      auto opened = base::Open(path_, O_RDONLY);
      if (opened)
        reader.emplace(std::move(*opened),
                       blockFor(chunks_.empty() ? 0 : endOf(chunks_.size() - 1)));
      else
        read = base::Fail(base::Errorf("failed to open file: {}", opened.error()));
    }
    if (read && !whole) read = readInto(*reader, from, to);
    lock.lock();
    busy_ = false;
    if (!read) return finish(base::Fail(read.error()));
    if (tail) {
      auto text = sha_.FinishBase64();
      if (!text) return finish(base::Fail(base::Errorf("failed to copy file: {}", text.error())));
      return finish(std::move(*text));
    }
    // A Begin meanwhile may have rewritten what was read.
    if (begins != begins_)
      takeBackLocked();
    else
      next_ = to + 1;
    advanceLocked();
    cv_.notify_all();
  }
}

// Feeds bytes from..to (to < 0: up to the end of the file) to the digest.
base::Status PrefixHasher::readInto(Reader& file, int64_t from, int64_t to) {
  BlockReader& reader = file.Blocks();
  auto copyFailed = [&](const base::Error& e) {
    return base::Fail(base::Errorf("failed to copy file: {}", e));
  };
  auto want = [&](int64_t at) {
    const auto block = static_cast<int64_t>(reader.Block());
    return static_cast<size_t>(to < 0 ? block : std::min<int64_t>(block, to - at + 1));
  };
  int64_t at = from;
  reader.Ask(at, want(at));
  for (;;) {
    const unsigned char* data = nullptr;
    const ssize_t n = reader.Take(&data);
    if (n < 0) return copyFailed(base::SysError("read", path_, errno));
    if (n == 0) {
      if (to < 0) return base::Ok();
      return copyFailed(base::Errorf("{} ends before {} bytes", path_, to + 1));
    }
    at += n;
    const bool more = to < 0 || at <= to;
    if (more) reader.Ask(at, want(at));
    sha_.Update(data, static_cast<size_t>(n));
    if (!more) return base::Ok();
  }
}

}  // namespace trel::helpers

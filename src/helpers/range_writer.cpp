#include "helpers/range_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "base/eintr.hpp"

namespace trel::helpers {

namespace {

// The kernel lets one buffered write into a file proceed at a time (ext4 holds the inode lock for
// each) and makes the other writers spin for it. Queueing for that turn here instead, where
// waiters sleep, leaves the throughput as it is and saves the spinning, which for concurrent
// chunks of one file cost more CPU than the decryption. Direct writes do not take it: a writer
// holding it while its disk write completes, then waiting to be scheduled again on a busy
// machine, kept all others waiting (eight writers of 1 MiB blocks at load 22: 2.9-5.3 s for
// 4 GiB with the turn, 2.2-2.7 s without).
std::shared_ptr<std::mutex> writeTurnFor(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::make_shared<std::mutex>();
  static std::mutex mu;
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<std::mutex>> turns;
  std::lock_guard lock(mu);
  std::erase_if(turns, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = turns[{st.st_dev, st.st_ino}];
  auto turn = slot.lock();
  if (!turn) {
    turn = std::make_shared<std::mutex>();
    slot = turn;
  }
  return turn;
}

bool aligned(int64_t n) { return n % static_cast<int64_t>(base::kDirectAlign) == 0; }

}  // namespace

// Direct writes: the page cache would copy every byte once more, and on a machine whose memory
// is handed back and forth to a host each fresh page of it costs several times that copy; a
// download of many gigabytes would also push everything else out of the cache. The disk then
// works while the data arrives, so the sync that makes a chunk durable finds little left to do.
RangeWriter::RangeWriter(int fd, std::string path, int64_t from, int64_t length,
                         WrittenBytes written)
    : fd_(fd),
      shown_(std::move(written)),
      path_(std::move(path)),
      writeTurn_(writeTurnFor(fd)),
      from_(from),
      length_(length),
      stageSize_(static_cast<size_t>(std::clamp<int64_t>(length, 0, kStageSize))) {
  stage_ =
      base::NewPageBuffer(static_cast<size_t>(base::AlignUp(static_cast<int64_t>(stageSize_))));
  if (aligned(from) && length >= static_cast<int64_t>(base::kDirectAlign))
    direct_ = base::ReopenDirect(fd);
  // Blocks reserved for the range before its bytes arrive: ext4 takes the file's lock exclusively
  // for a direct write that fills a hole, so that the chunks of one file were written one at a
  // time and the hasher's reads waited behind them, and shares it for writes into reserved
  // blocks. Best effort: without the reservation the writes work as well, one at a time.
  if (direct_) (void)::fallocate(fd, 0, from, length);
}

base::Status RangeWriter::Write(std::string_view data) {
  if (writeErr_) return base::Fail(*writeErr_);
  int64_t room = std::max<int64_t>(0, length_ - received_);
  received_ += static_cast<int64_t>(data.size());
  data = data.substr(
      0, static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(data.size()))));
  // Every TLS record arrives as a small piece: staging them into large writes keeps the file's
  // write turn, which concurrent chunks of one file share, from being taken per piece.
  while (!data.empty()) {
    size_t take = std::min(data.size(), stageSize_ - staged_);
    std::memcpy(stage_.get() + staged_, data.data(), take);
    staged_ += take;
    data.remove_prefix(take);
    if (staged_ == stageSize_) TREL_TRY(Flush());
  }
  return base::Ok();
}

void RangeWriter::Restart() {
  received_ = 0;
  written_ = 0;
  writtenBack_ = 0;
  staged_ = 0;
}

base::Status RangeWriter::Flush() {
  if (writeErr_) return base::Fail(*writeErr_);
  return writeStaged(std::exchange(staged_, 0));
}

base::Status RangeWriter::Sync(Durability how, std::string_view op) const {
  int rc = how == Durability::kData ? ::fdatasync(fd_) : ::fsync(fd_);
  if (rc != 0) return base::Fail(base::SysError(op, path_, errno));
  return base::Ok();
}

base::Status RangeWriter::writeStaged(size_t size) {
  const std::span<const unsigned char> staged(stage_.get(), size);
  const int64_t at = from_ + written_;
  const unsigned char* data = stage_.get();
  if (direct_ && aligned(from_ + written_)) {
    const auto whole = static_cast<size_t>(base::AlignDown(static_cast<int64_t>(size)));
    const ssize_t n = whole == 0 ? 0 : ::pwrite(direct_.get(), data, whole, from_ + written_);
    const int err = n < 0 ? errno : 0;
    // A file system may still refuse a direct write it opened for: the page cache takes it, and
    // the rest of the range. A short write leaves the rest to the page cache too.
    if (err == EINVAL) direct_.reset();
    if (err != 0 && err != EINVAL && err != EINTR) return failed(err);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      written_ += n;
    }
  }
  TREL_TRY(writeBuffered(data, size));
  if (shown_ && !staged.empty()) shown_(at, staged);
  return base::Ok();
}

base::Status RangeWriter::writeBuffered(const unsigned char* data, size_t size) {
  if (size == 0) return base::Ok();
  {
    std::lock_guard turn(*writeTurn_);
    while (size > 0) {
      const ssize_t n =
          base::RetryInterrupted([&] { return ::pwrite(fd_, data, size, from_ + written_); });
      // A regular file refuses a write with an error; zero bytes written means the same.
      if (n <= 0) return failed(n < 0 ? errno : EIO);
      data += n;
      size -= static_cast<size_t>(n);
      written_ += n;
    }
  }
  // Start writing back what went through the page cache so that the sync at the end finds little
  // left: the disk works while the rest of the range arrives.
  if (written_ - writtenBack_ >= kWriteBehind) {
    ::sync_file_range(fd_, from_ + writtenBack_, written_ - writtenBack_, SYNC_FILE_RANGE_WRITE);
    writtenBack_ = written_;
  }
  return base::Ok();
}

base::Status RangeWriter::failed(int err) {
  writeErr_ = base::SysError("write", path_, err);
  return base::Fail(*writeErr_);
}

}  // namespace trel::helpers

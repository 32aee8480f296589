#include "helpers/range_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

namespace trel::helpers {

namespace {

// The kernel lets one buffered write into a file proceed at a time (ext4 holds the inode lock
// for each) and makes the other writers spin for it. Queueing for that turn here instead, where
// waiters sleep, leaves the throughput as it is and saves the spinning, which for concurrent
// chunks of one file cost more CPU than the decryption.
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

}  // namespace

RangeWriter::RangeWriter(int fd, std::string path, int64_t from, int64_t length)
    : fd_(fd), path_(std::move(path)), writeTurn_(writeTurnFor(fd)), from_(from), length_(length) {}

base::Status RangeWriter::Write(std::string_view data) {
  if (writeErr_) return base::Fail(*writeErr_);
  int64_t room = std::max<int64_t>(0, length_ - received_);
  received_ += static_cast<int64_t>(data.size());
  data = data.substr(
      0, static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(data.size()))));
  // Every TLS record arrives as a small piece: staging them into large writes keeps the file's
  // write turn, which concurrent chunks of one file share, from being taken per piece.
  const auto limit = static_cast<size_t>(std::min<int64_t>(kStageSize, length_));
  while (!data.empty()) {
    if (staged_.empty() && data.size() >= limit) return writeAt(data);
    staged_.reserve(limit);
    size_t take = std::min(data.size(), limit - staged_.size());
    staged_.insert(staged_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
    data.remove_prefix(take);
    if (staged_.size() == limit) {
      if (auto st = Flush(); !st) return st;
    }
  }
  return base::Ok();
}

void RangeWriter::Restart() {
  received_ = 0;
  written_ = 0;
  writtenBack_ = 0;
  staged_.clear();
}

base::Status RangeWriter::Flush() {
  if (writeErr_) return base::Fail(*writeErr_);
  std::string_view pending(staged_.data(), staged_.size());
  auto st = writeAt(pending);
  staged_.clear();
  return st;
}

base::Status RangeWriter::Sync(Durability how, std::string_view op) const {
  int rc = how == Durability::data ? ::fdatasync(fd_) : ::fsync(fd_);
  if (rc != 0) return base::Fail(base::SysError(op, path_, errno));
  return base::Ok();
}

base::Status RangeWriter::writeAt(std::string_view data) {
  {
    std::lock_guard turn(*writeTurn_);
    while (!data.empty()) {
      ssize_t n = ::pwrite(fd_, data.data(), data.size(), from_ + written_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A regular file refuses a write with an error; zero bytes written means the same.
        writeErr_ = base::SysError("write", path_, n < 0 ? errno : EIO);
        return base::Fail(*writeErr_);
      }
      data.remove_prefix(static_cast<size_t>(n));
      written_ += n;
    }
  }
  // Start writing back what is written so that the sync at the end finds little left: the disk
  // works while the rest of the range arrives.
  if (written_ - writtenBack_ >= kWriteBehind) {
    ::sync_file_range(fd_, from_ + writtenBack_, written_ - writtenBack_, SYNC_FILE_RANGE_WRITE);
    writtenBack_ = written_;
  }
  return base::Ok();
}

}  // namespace trel::helpers

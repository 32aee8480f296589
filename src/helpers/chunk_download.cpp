#include "helpers/chunk_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/unique_fd.hpp"
#include "helpers/json_request.hpp"
#include "ranger/byte_range.hpp"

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

class File {
 public:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  base::Status SyncAndClose() {
    if (::fsync(fd_.get()) != 0) return base::Fail(base::SysError("sync", path_, errno));
    if (fd_.Close() != 0) return base::Fail(base::SysError("close", path_, errno));
    return base::Ok();
  }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

// Writes the body at the chunk's offset, never past its end, and counts every byte received.
// A 4xx body is kept for the error text instead.
class ChunkSink : public http::BodySink {
 public:
  ChunkSink(const File& file, int64_t from, int64_t length)
      : file_(file), writeTurn_(writeTurnFor(file.fd())), from_(from), length_(length) {}

  base::Status Start(const http::Response& head) override {
    headSeen_ = true;
    clientError_ = head.status >= 400 && head.status <= 499;
    return base::Ok();
  }

  base::Status Write(std::string_view data) override {
    if (clientError_) {
      errorBody_.append(data);
      return base::Ok();
    }
    int64_t room = std::max<int64_t>(0, length_ - received_);
    std::string_view inRange = data.substr(
        0, static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(data.size()))));
    received_ += static_cast<int64_t>(data.size());
    return stage(inRange);
  }

  // Writes what is staged; called once more after the transfer.
  base::Status Flush() {
    std::string_view pending(staged_.data(), staged_.size());
    auto st = writeAt(pending);
    staged_.clear();
    return st;
  }

  bool clientError() const { return clientError_; }
  const std::string& errorBody() const { return errorBody_; }
  int64_t received() const { return received_; }
  const std::optional<base::Error>& writeErr() const { return writeErr_; }
  bool headSeen() const { return headSeen_; }

 private:
  // Every TLS record arrives as a small piece: staging them into large writes keeps the
  // file's write lock, which concurrent chunks of one file share, from being taken per piece.
  static constexpr size_t kWriteSize = 1 << 20;
  static constexpr int64_t kWriteBehind = 8 << 20;

  base::Status stage(std::string_view data) {
    size_t limit = static_cast<size_t>(std::min<int64_t>(kWriteSize, length_));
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

  base::Status writeAt(std::string_view data) {
    {
      std::lock_guard turn(*writeTurn_);
      while (!data.empty()) {
        ssize_t n = ::pwrite(file_.fd(), data.data(), data.size(), from_ + written_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          writeErr_ = base::SysError("write", file_.path(), errno);
          return base::Fail(*writeErr_);
        }
        data.remove_prefix(static_cast<size_t>(n));
        written_ += n;
      }
    }
    // Start writing back what is written so that the flush at the end finds little left: the
    // disk works while the rest of the chunk arrives.
    if (written_ - writtenBack_ >= kWriteBehind) {
      ::sync_file_range(file_.fd(), from_ + writtenBack_, written_ - writtenBack_,
                        SYNC_FILE_RANGE_WRITE);
      writtenBack_ = written_;
    }
    return base::Ok();
  }

  const File& file_;
  std::shared_ptr<std::mutex> writeTurn_;
  int64_t from_;
  int64_t length_;
  int64_t received_ = 0;
  int64_t written_ = 0;
  int64_t writtenBack_ = 0;
  std::vector<char> staged_;
  bool headSeen_ = false;
  bool clientError_ = false;
  std::string errorBody_;
  std::optional<base::Error> writeErr_;
};

}  // namespace

base::Status DownloadChunk(const http::Client& client, const std::string& url, int64_t from,
                           int64_t to, int index, const std::string& path) {
  if (auto st = base::MkdirAll(base::DirName(path), 0755); !st) return st;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::SysError("open", path, errno));
  File file(fd, path);
  ranger::ByteRange range{from, to, index};
  auto req = range.Request(base::Context::Background(), url);
  if (!req) return base::Fail(req.error());
  ChunkSink sink(file, from, range.Length());
  auto resp = client.Do(*req, &sink);
  if (sink.writeErr()) return base::Fail(*sink.writeErr());
  if (auto st = sink.Flush(); !st) return st;
  if (!resp && !sink.headSeen()) {
    std::fputs((resp.error().What() + "\n").c_str(), stdout);
    std::fflush(stdout);
    return base::Fail(resp.error());
  }
  // A body cut short after the headers shows as a short count below.
  if (sink.clientError()) return base::Fail(base::Errorf("{}: {}", Err400Series, sink.errorBody()));
  if (sink.received() != range.Length()) {
    return base::Fail(
        base::Errorf("chunk download expected {} bytes, got {}", range.Length(), sink.received()));
  }
  return file.SyncAndClose();
}

}  // namespace trel::helpers

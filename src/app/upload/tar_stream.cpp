#include "app/upload/tar_stream.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/archive.hpp"
#include "base/eintr.hpp"
#include "base/fs.hpp"
#include "base/inside.hpp"
#include "base/path.hpp"
#include "base/unique_fd.hpp"

namespace trel::app::upload {

const base::Error ErrSubtitleRelativePath =
    base::Error::New("error loading subtitle relative path");

namespace {

// What a write gets once the reader has gone. The code tests for it with base::Is to tell an early
// stop from a real failure.
const base::Error ErrClosedPipe = base::Error::New("io: read/write on closed pipe");

constexpr size_t kPipeCapacity = 1 << 20;
constexpr size_t kCopyBlock = 256 << 10;

// A bounded in-process pipe between the producer of a stream and its reader. Either end may stop
// first: a writer whose reader went away fails its next write, a reader sees the writer's error
// once the bytes written before it are read.
class Pipe {
 public:
  Pipe() : ring_(kPipeCapacity) {}

  base::Status Write(const char* data, size_t n) {
    std::unique_lock lock(mu_);
    while (n > 0) {
      // Waits for room, or for the reader to leave; without the second condition a writer facing a
      // full ring would sleep for ever after CloseRead.
      cv_.wait(lock, [&] { return size_ < ring_.size() || readerClosed_; });
      if (readerClosed_) return base::Fail(ErrClosedPipe);
      size_t tail = (head_ + size_) % ring_.size();
      // One copy is bounded by the data left, the free space and the distance to the end of the
      // ring. With head_ 1000000 and size_ 40000, tail is 1040000, so a write of 10240 bytes
      // copies 8576 up to the end at 1048576 and, on the next round, the other 1664 from position
      // 0.
      size_t k = std::min({n, ring_.size() - size_, ring_.size() - tail});
      std::memcpy(ring_.data() + tail, data, k);
      size_ += k;
      data += k;
      n -= k;
      cv_.notify_all();
    }
    return base::Ok();
  }

  // An empty `err` marks a complete stream. It must be called on every way out of the producer, or
  // the reader would wait for ever on an empty ring.
  void CloseWrite(std::optional<base::Error> err) {
    std::lock_guard lock(mu_);
    writerClosed_ = true;
    writerErr_ = std::move(err);
    cv_.notify_all();
  }

  // May return fewer bytes than asked for, for instance where the ring wraps, so callers loop. `n`
  // must be above 0, since a result of 0 means the end of the stream.
  base::Result<size_t> Read(char* buf, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return size_ > 0 || writerClosed_; });
    // The error is looked at only when the ring is empty, so bytes written before a failure are
    // delivered first.
    if (size_ == 0) {
      if (writerErr_) return base::Fail(*writerErr_);
      return size_t{0};
    }
    size_t k = std::min({n, size_, ring_.size() - head_});
    std::memcpy(buf, ring_.data() + head_, k);
    head_ = (head_ + k) % ring_.size();
    size_ -= k;
    cv_.notify_all();
    return k;
  }

  void CloseRead() {
    std::lock_guard lock(mu_);
    readerClosed_ = true;
    cv_.notify_all();
  }

  bool ReaderClosed() {
    std::lock_guard lock(mu_);
    return readerClosed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<char> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  bool writerClosed_ = false;
  bool readerClosed_ = false;
  std::optional<base::Error> writerErr_;
};

// The writer's error; one that came from a reader who went away wraps ErrClosedPipe.
base::Error archiveError(archive* a, std::string_view what) {
  if (archive_errno(a) == EPIPE) return base::Errorf("{}: {}", what, ErrClosedPipe);
  return base::Errorf("{}: {}", what, base::ArchiveError(a));
}

class ProducedTar : public TarStream {
 public:
  ProducedTar(std::string folder, FolderMembers members, log::Logger logger)
      : folder_(std::move(folder)), members_(std::move(members)), logger_(std::move(logger)) {
    try {
      producer_ = std::thread([this] { produce(); });
    } catch (const std::system_error& e) {
      // Without a thread nobody would close the pipe, so the failure is stored as what the first
      // Read returns. producer_ then stays unjoinable, which the destructor checks.
      pipe_.CloseWrite(base::Errorf("tar stream of {}: {}", folder_, e.what()));
    }
  }
  ~ProducedTar() override {
    // Must come before the join: a producer waiting on a full pipe wakes only when the reader is
    // closed.
    pipe_.CloseRead();
    if (producer_.joinable()) producer_.join();
  }
  base::Result<size_t> Read(char* buf, size_t size) override { return pipe_.Read(buf, size); }

 private:
  // Static because libarchive takes a plain function pointer; `self` is the object given to
  // archive_write_open. Pipe::Write takes all n bytes or fails, so the result is n or -1, never a
  // short count.
  static la_ssize_t write(archive* a, void* self, const void* buf, size_t n) {
    auto st = static_cast<ProducedTar*>(self)->pipe_.Write(static_cast<const char*>(buf), n);
    if (!st) {
      archive_set_error(a, EPIPE, "%s", st.error().What().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  void produce() {
    base::ArchiveWritePtr tw(archive_write_new());
    if (!tw) {
      pipe_.CloseWrite(base::Error::New("error creating tar writer: out of memory"));
      return;
    }
    if (archive_write_set_format_pax(tw.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(tw.get(), 1) != ARCHIVE_OK ||
        archive_write_open(tw.get(), this, nullptr, write, nullptr) != ARCHIVE_OK) {
      pipe_.CloseWrite(archiveError(tw.get(), "error creating tar writer"));
      return;
    }
    // A reader that stopped early (a chunk needs only part of the stream) is no failure to log.
    if (auto st = writeDirToTar(folder_, tw.get(), members_, logger_); !st) {
      if (!pipe_.ReaderClosed()) logger_.Error("error.writing.dir", {{"error", st.error()}});
      pipe_.CloseWrite(st.error());
      return;
    }
    if (archive_write_close(tw.get()) != ARCHIVE_OK) {
      base::Error err = archiveError(tw.get(), "error closing tar");
      if (!pipe_.ReaderClosed()) logger_.Error("error.closing.tar", {{"error", err}});
      pipe_.CloseWrite(err);
      return;
    }
    pipe_.CloseWrite(std::nullopt);
  }

  const std::string folder_;
  const FolderMembers members_;
  const log::Logger logger_;
  Pipe pipe_;
  std::thread producer_;
};

// Logs `msg` with the error and hands the error back; a reader that stopped early (a chunk needs
// only part of the stream) is no failure to log.
base::Status failed(const log::Logger& logger, std::string_view msg, base::Error err) {
  if (!base::Is(err, ErrClosedPipe)) logger.Error(msg, {{"error", err}});
  return base::Fail(std::move(err));
}

base::Status copyInto(archive* tw, int fd, const std::string& path, int64_t size) {
  std::vector<char> buf(kCopyBlock);
  for (int64_t left = size; left > 0;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, kCopyBlock));
    const ssize_t n = base::RetryInterrupted([&] { return ::read(fd, buf.data(), want); });
    if (n < 0) return base::Fail(base::SysError("read", path, errno));
    // A member shorter than its header would silently become zeros in the stream.
    if (n == 0) return base::Fail(base::Errorf("read {}: file shrank while being packed", path));
    if (archive_write_data(tw, buf.data(), static_cast<size_t>(n)) != n)
      return base::Fail(archiveError(tw, "error writing tar data"));
    left -= n;
  }
  return base::Ok();
}

}  // namespace

std::unique_ptr<TarStream> createTar(const std::string& folder, const FolderMembers& members,
                                     const log::Logger& logger) {
  return std::make_unique<ProducedTar>(folder, members, logger);
}

base::Status writeDirToTar(const std::string& folder, archive* tw, const FolderMembers& members,
                           const log::Logger& logger) {
  // The whole listing first, as it stands when packing starts, in the folder's own order.
  TREL_TRY_ASSIGN(const auto entries, base::ReadDir(folder, base::ListOrder::kAsListed));
  for (const base::DirEntry& entry : entries) {
    const std::string& name = entry.Name;
    auto st = writeToTar(folder, name, tw, members, logger);
    if (st) continue;
    // Only an entry that is not a member is passed over. Another failure ends the stream, so that
    // an archive lacking a member does not look complete.
    if (!base::Is(st.error(), ErrSubtitleRelativePath)) return st;
    logger.Info("skipping.subtitle", {{"path", base::JoinPath(folder, name)}});
  }
  return base::Ok();
}

base::Status writeToTar(const std::string& folder, const std::string& name, archive* tw,
                        const FolderMembers& members, const log::Logger& logger) {
  auto member = members.find(base::BaseName(folder) + "/" + name);
  if (member == members.end()) return base::Fail(ErrSubtitleRelativePath);
  const std::string path = base::JoinPath(folder, name);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return failed(logger, "error.getting.fileinfo", base::SysError("lstat", path, errno));
  std::string file = path;
  if (S_ISLNK(info.st_mode)) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0)
      return failed(logger, "error.reading.symlink", base::SysError("readlink", path, errno));
    target.resize(static_cast<size_t>(n));
    file = target.starts_with("/") ? target : base::JoinPath(folder, target);
  }
  base::UniqueFd fd;
  if (!S_ISDIR(info.st_mode)) {
    // Only a regular file of the package is read: a link that leads out of it (or to another
    // link) is refused, and a fifo or a device is never opened.
    auto opened = base::OpenInside(base::DirName(folder), file, O_RDONLY);
    if (!opened) {
      return failed(logger, file == path ? "error.opening.file" : "error.stat.resolved.symlink",
                    opened.error());
    }
    fd = std::move(*opened);
    // The header describes what was opened, should the name have changed since the look-up.
    if (::fstat(fd.get(), &info) != 0)
      return failed(logger, "error.getting.fileinfo", base::SysError("stat", file, errno));
  }
  const bool isDir = S_ISDIR(info.st_mode);
  base::ArchiveEntryPtr entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), member->second.c_str());
  archive_entry_set_filetype(entry.get(), isDir ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(entry.get(), info.st_mode & 07777);
  archive_entry_set_size(entry.get(), isDir ? 0 : info.st_size);
  archive_entry_set_mtime(entry.get(), kTarMemberTime, 0);
  if (archive_write_header(tw, entry.get()) != ARCHIVE_OK)
    return failed(logger, "error.writing.header", archiveError(tw, "error writing tar header"));
  if (isDir) return base::Ok();
  if (auto st = copyInto(tw, fd.get(), path, info.st_size); !st)
    return failed(logger, "error.copying.file", st.error());
  return base::Ok();
}

}  // namespace trel::app::upload

/*
 * Compares the watched file with its right content around each sync, and records a chunk as
 * durable once a sync that started with its right bytes has succeeded. The constructor registers
 * the object in a global pointer, through which WatchedSync finds it and calls BeforeSync, the
 * kernel and then AfterSync.
 */
#include "testkit/durable_chunks.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "testkit/temp_dir.hpp"

namespace trel::testkit {
namespace {

std::atomic<DurableChunks*> watcher{nullptr};

bool rightIn(const std::string& now, const std::string& content, int64_t from, int64_t size) {
  // Lengths are clipped at each string's end: with 10 bytes of content and chunks of 4, chunk 2
  // compares bytes 8 and 9, and chunk 3 is never right.
  return from < static_cast<int64_t>(content.size()) &&
         now.compare(from, size, content, from, size) == 0;
}

}  // namespace

// The sync itself goes straight to the kernel: the C library's function is the one replaced.
int WatchedSync(int fd, bool dataOnly) {
  DurableChunks* w = watcher.load();
  // Taken before the system call, so a chunk written while the sync runs gets no credit from it.
  std::optional<std::set<int64_t>> right = w != nullptr ? w->BeforeSync(fd) : std::nullopt;
  const int rc = static_cast<int>(::syscall(dataOnly ? SYS_fdatasync : SYS_fsync, fd));
  if (rc == 0 && right) w->AfterSync(*right);
  return rc;
}

DurableChunks::DurableChunks(std::string path, std::string content, int64_t chunkSize)
    : path_(std::move(path)), content_(std::move(content)), chunkSize_(chunkSize) {
  watcher.store(this);
}

DurableChunks::~DurableChunks() { watcher.store(nullptr); }

bool DurableChunks::Durable(int64_t index) const {
  std::lock_guard lock(mu_);
  return durable_.count(index) > 0;
}

bool DurableChunks::Holds(int64_t index) const {
  return rightIn(ReadFile(path_), content_, index * chunkSize_, chunkSize_);
}

int DurableChunks::Syncs() const {
  std::lock_guard lock(mu_);
  return syncs_;
}

std::optional<std::set<int64_t>> DurableChunks::BeforeSync(int fd) const {
  struct stat synced {
  }, watched{};
  // Device and inode identify the file, whichever descriptor or name it was opened by.
  if (::fstat(fd, &synced) != 0 || ::stat(path_.c_str(), &watched) != 0 ||
      synced.st_dev != watched.st_dev || synced.st_ino != watched.st_ino)
    return std::nullopt;
  const std::string now = ReadFile(path_);
  std::set<int64_t> right;
  for (int64_t i = 0; i * chunkSize_ < static_cast<int64_t>(content_.size()); i++) {
    if (rightIn(now, content_, i * chunkSize_, chunkSize_)) right.insert(i);
  }
  return right;
}

void DurableChunks::AfterSync(const std::set<int64_t>& chunks) {
  std::lock_guard lock(mu_);
  syncs_++;
  durable_.insert(chunks.begin(), chunks.end());
}

}  // namespace trel::testkit

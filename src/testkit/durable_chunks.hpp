// Sees which chunks of a file under download are durable, by watching the syncs of the process:
// a test program that uses it replaces fsync and fdatasync (TREL_TESTKIT_WATCH_SYNCS), so that
// every sync of the program passes here first. A chunk counts as durable once a sync of the file
// has returned that began while the file held the chunk's right bytes: whatever was written before
// a sync starts is on the disk when it ends. Tests check at the moment a download records a chunk
// that the chunk is durable already, which neither a missing sync nor a sync after the record
// passes.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace trel::testkit {

class DurableChunks {
 public:
  // Watches the file at `path` (it may not exist yet), whose right content is `content`, cut into
  // chunks of `chunkSize` bytes. At most one watcher lives at a time.
  DurableChunks(std::string path, std::string content, int64_t chunkSize);
  ~DurableChunks();
  DurableChunks(const DurableChunks&) = delete;
  DurableChunks& operator=(const DurableChunks&) = delete;

  // Whether chunk `index` was made durable with its right bytes.
  bool Durable(int64_t index) const;
  // Whether the file holds chunk `index`'s right bytes now.
  bool Holds(int64_t index) const;
  // Syncs of the file seen so far.
  int Syncs() const;

  // For the sync functions: the chunks right at the start of a sync of `fd` (nullopt when `fd` is
  // not the watched file), and those chunks once the sync succeeded.
  std::optional<std::set<int64_t>> BeforeSync(int fd) const;
  void AfterSync(const std::set<int64_t>& chunks);

 private:
  std::string path_;
  std::string content_;
  int64_t chunkSize_;
  mutable std::mutex mu_;
  std::set<int64_t> durable_;
  int syncs_ = 0;
};

// fsync or fdatasync of `fd`, seen by the living DurableChunks first.
int WatchedSync(int fd, bool dataOnly);

}  // namespace trel::testkit

// Puts the C library's sync functions behind DurableChunks for the whole program: written once, at
// file scope, in one source of each test program that uses it.
#define TREL_TESTKIT_WATCH_SYNCS()                                                 \
  extern "C" int fsync(int fd) { return ::trel::testkit::WatchedSync(fd, false); } \
  extern "C" int fdatasync(int fd) { return ::trel::testkit::WatchedSync(fd, true); }

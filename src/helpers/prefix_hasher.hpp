// The SHA-1 of a file that is being downloaded in chunks, computed while the chunks arrive: a
// worker reads each chunk back in index order as soon as it is on disk, so that the verification
// of a fresh download does not need a second pass over a multi-gigabyte file after the last chunk.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "ranger/byte_range.hpp"

namespace trel::helpers {

class PrefixHasher {
 public:
  // Hashes the file at `path` whose chunks are `chunks` (its whole length, in index order). The
  // file is opened once chunk 0 is ready (at once without chunks), so a hasher that waits holds
  // no descriptor and no buffer. A file of at most one chunk is hashed by Finish on the caller's
  // thread: such a hasher never starts a thread of its own.
  PrefixHasher(std::string path, ranger::ChunkPlan chunks);
  ~PrefixHasher();  // abandons the work
  PrefixHasher(const PrefixHasher&) = delete;
  PrefixHasher& operator=(const PrefixHasher&) = delete;

  // Chunk `index` is on disk.
  void Ready(int64_t index);
  // Waits until every chunk is hashed, then returns what HashFile would give for the file as it
  // stands: bytes past the last chunk, if the file has any, are hashed as well. Errors are
  // HashFile's: "failed to open file: <cause>", "failed to copy file: <cause>"; a file that ends
  // before its last chunk is a copy failure. Call only once every chunk is Ready.
  base::Result<std::string> Finish();

 private:
  void run();
  bool needsWorker() const;
  void startLocked();  // mu_ held
  std::string path_;
  ranger::ChunkPlan chunks_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Chunks on disk that the worker has not reached yet; it hashes them in index order, so this
  // holds only those that arrived ahead of their turn.
  std::set<int64_t> ready_;
  int64_t hashed_ = 0;  // chunks below this one are hashed (or being hashed)
  bool abandoned_ = false;
  std::optional<base::Result<std::string>> result_;
  std::thread worker_;
};

}  // namespace trel::helpers

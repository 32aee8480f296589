// The SHA-1 of a file that is being downloaded in chunks, computed while the chunks arrive: a
// worker reads each chunk back in index order as soon as it is on disk, so that the verification
// of a fresh download does not need a second pass over a multi-gigabyte file after the last chunk.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "ranger/byte_range.hpp"

namespace trel::helpers {

class PrefixHasher {
 public:
  // Hashes the file at `path` whose chunks are `chunks` (its whole length, in index order). The
  // file is opened once chunk 0 is ready (at once without chunks), so a hasher that waits holds
  // no descriptor and no buffer.
  PrefixHasher(std::string path, std::vector<ranger::ByteRange> chunks);
  ~PrefixHasher();  // abandons the work
  PrefixHasher(const PrefixHasher&) = delete;
  PrefixHasher& operator=(const PrefixHasher&) = delete;

  // Chunk `index` is on disk.
  void Ready(int index);
  // Waits until every chunk is hashed, then returns what HashFile would give for the file as it
  // stands: bytes past the last chunk, if the file has any, are hashed as well. Errors are
  // HashFile's: "failed to open file: <cause>", "failed to copy file: <cause>"; a file that ends
  // before its last chunk is a copy failure. Call only once every chunk is Ready.
  base::Result<std::string> Finish();

 private:
  void run();
  void startLocked();  // mu_ held
  std::string path_;
  std::vector<ranger::ByteRange> chunks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> ready_;
  bool abandoned_ = false;
  std::optional<base::Result<std::string>> result_;
  std::thread worker_;
};

}  // namespace trel::helpers

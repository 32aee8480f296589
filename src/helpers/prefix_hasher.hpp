// The SHA-1 of a file that is being downloaded in chunks, computed while the chunks arrive, so that
// the verification of a fresh download does not need a second pass over a multi-gigabyte file
// after the last chunk. The digest takes the file's bytes in order: the bytes of the chunk it has
// reached are digested as they are written, on the writer's thread and from the writer's own
// buffer; only what was written ahead of that point is read back from the file, by a worker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/sha1.hpp"
#include "helpers/range_writer.hpp"
#include "ranger/byte_range.hpp"

namespace trel::helpers {

class PrefixHasher {
 public:
  // Hashes the file at `path` whose chunks are `chunks` (its whole length, in index order). No
  // thread, descriptor or buffer is taken until something has to be read back, so the hashers of
  // assets that have not begun to arrive cost nothing. A file of at most one chunk is never read
  // back on a thread of its own: what its writer did not hand over, Finish reads on the caller's.
  PrefixHasher(std::string path, ranger::ChunkPlan chunks);
  ~PrefixHasher();  // abandons the work
  PrefixHasher(const PrefixHasher&) = delete;
  PrefixHasher& operator=(const PrefixHasher&) = delete;

  // A transfer of chunk `index` starts writing it from its first byte (the first transfer or one
  // that starts over): whatever the digest took of the chunk's earlier bytes is taken back.
  void Begin(int64_t index);
  // `bytes`, now in the file at offset `at`, follow what chunk `index` has written since its
  // Begin. They are digested here when they are the next the digest needs; otherwise they are read
  // back later. Only one writer per chunk at a time.
  void Wrote(int64_t index, int64_t at, std::span<const unsigned char> bytes);
  // What a RangeWriter of chunk `index` is given, so that each of its writes reaches Wrote.
  WrittenBytes WritesOf(int64_t index);
  // Chunk `index` is complete on disk and will not be written again. The digest passes the end of
  // a chunk only once it is Ready.
  void Ready(int64_t index);
  // Waits until every chunk is hashed, then returns what HashFile would give for the file as it
  // stands: bytes past the last chunk, if the file has any, are hashed as well. Errors are
  // HashFile's: "failed to open file: <cause>", "failed to copy file: <cause>"; a file that ends
  // before its last chunk is a copy failure. Call only once every chunk is Ready.
  base::Result<std::string> Finish();

 private:
  struct Chunk {
    int64_t written = 0;  // bytes in the file from the chunk's first, since its last Begin
    bool ready = false;
  };
  class Reader;

  void run();
  bool needsWorker() const;
  void startLocked();     // mu_ held
  bool readableLocked();  // mu_ held: the worker has bytes to read back, or the tail
  void advanceLocked();   // mu_ held, digest idle: passes ready chunks digested to their end
  void takeBackLocked();  // mu_ held, digest idle: back to the start of the current chunk
  int64_t endOf(int64_t index) const;  // one past the chunk's last byte
  base::Status readInto(Reader& reader, int64_t from, int64_t to);

  std::string path_;
  ranger::ChunkPlan chunks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Chunk> state_;
  // The digest of bytes 0..next_-1. Whoever sets busy_ (a writer or the worker) feeds it outside
  // the lock, and no one else touches it meanwhile.
  base::Sha1 sha_;
  int64_t next_ = 0;
  int64_t current_ = 0;   // the chunk next_ lies in: all before it are digested
  base::Sha1 atCurrent_;  // the digest at the first byte of the current chunk
  int64_t begins_ = 0;    // Begins of the current chunk, to see one during a read
  bool busy_ = false;
  bool abandoned_ = false;
  std::optional<base::Result<std::string>> result_;
  std::thread worker_;
};

}  // namespace trel::helpers

// Writes a streamed body into one byte range of an open file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/direct_io.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace trel::helpers {

// How much of a file a sync makes durable: its data only (fdatasync) or its metadata too (fsync).
enum class Durability { kData, kDataAndMetadata };

// Shown each run of a range's bytes once it is in the file: its offset and the bytes themselves,
// still in memory.
using WrittenBytes = std::function<void(int64_t at, std::span<const unsigned char> bytes)>;

// Places the pieces of a body at offsets from..from+length-1 of the file open as `fd` (not owned:
// the caller keeps it open for the writer's life). Only the range is ever written, whatever
// arrives; every byte that arrives is counted. The pieces are staged into writes of kStageSize
// bytes, which bypass the page cache where the file system allows it and the range starts on a
// page boundary; the rest (a range's last partial page, or everything elsewhere) is written
// through the page cache, and every kWriteBehind bytes of that, write-back of them starts.
// Buffered writes of the same file take turns. A write error is reported once and the writer writes
// nothing after it.
class RangeWriter {
 public:
  static constexpr size_t kStageSize = 1 << 20;
  static constexpr int64_t kWriteBehind = 8 << 20;

  // `path` names the file in error texts. `written`, when given, is shown every run of bytes
  // written, in the order of the range.
  RangeWriter(int fd, std::string path, int64_t from, int64_t length,
              WrittenBytes written = nullptr);

  // Counts `data` as received and stages (or writes) the part of it that still lies inside the
  // range. Errors: SysError("write", path, errno) of a failed write.
  base::Status Write(std::string_view data);
  // Writes what is staged. Same errors as Write.
  base::Status Flush();
  // Makes what was written durable with the call `how` names; on failure gives SysError(op,
  // path, errno), `op` being the name the caller's messages use for it. Flush first.
  base::Status Sync(Durability how, std::string_view op) const;

  // Forgets what was received and staged, so that the range is written again from its first byte
  // (a retried transfer). A write error stays.
  void Restart();

  // Bytes received so far, inside the range or not.
  int64_t Received() const { return received_; }
  // Bytes of the range written to the file so far (staged ones not included).
  int64_t Written() const { return written_; }
  // Whether whole pages of the range go to the disk without passing through the page cache.
  bool Direct() const { return direct_.valid(); }
  // The first write error, if any.
  const std::optional<base::Error>& WriteErr() const { return writeErr_; }

 private:
  base::Status writeStaged(size_t size);
  base::Status writeBuffered(const unsigned char* data, size_t size);
  base::Status failed(int err);  // records the write error errno `err`

  int fd_;
  WrittenBytes shown_;
  base::UniqueFd direct_;  // the file reopened for direct writes, when it can be
  std::string path_;
  std::shared_ptr<std::mutex> writeTurn_;
  int64_t from_;
  int64_t length_;
  int64_t received_ = 0;
  int64_t written_ = 0;
  int64_t writtenBack_ = 0;
  size_t stageSize_;  // a full stage is written at once
  base::PageBuffer stage_;
  size_t staged_ = 0;
  std::optional<base::Error> writeErr_;
};

}  // namespace trel::helpers

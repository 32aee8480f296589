// Writes a streamed body into one byte range of an open file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace trel::helpers {

// How much of a file a sync makes durable: its data only (fdatasync) or its metadata too (fsync).
enum class Durability { data, dataAndMetadata };

// Places the pieces of a body at offsets from..from+length-1 of the file open as `fd` (not owned:
// the caller keeps it open for the writer's life). Only the range is ever written, whatever
// arrives; every byte that arrives is counted. Small pieces are staged into writes of
// kStageSize bytes; every kWriteBehind bytes written, write-back of them starts; writers of the
// same file take turns. A write error is reported once and the writer writes nothing after it.
class RangeWriter {
 public:
  static constexpr size_t kStageSize = 1 << 20;
  static constexpr int64_t kWriteBehind = 8 << 20;

  // `path` names the file in error texts.
  RangeWriter(int fd, std::string path, int64_t from, int64_t length);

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
  // The first write error, if any.
  const std::optional<base::Error>& WriteErr() const { return writeErr_; }

 private:
  base::Status writeAt(std::string_view data);

  int fd_;
  std::string path_;
  std::shared_ptr<std::mutex> writeTurn_;
  int64_t from_;
  int64_t length_;
  int64_t received_ = 0;
  int64_t written_ = 0;
  int64_t writtenBack_ = 0;
  std::vector<char> staged_;
  std::optional<base::Error> writeErr_;
};

}  // namespace trel::helpers

// File-system primitives that follow the system's own error texts: every open, listing, length
// change and atomic replacement of the program goes through these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace trel::base {

// Wrapped by the error of ReadFile for a file past its limit.
extern const Error ErrFileTooLarge;

// The whole content of the regular file `path`, at most `limit` bytes: a larger file is refused
// with "read <path>: file larger than <limit> bytes" (wrapping ErrFileTooLarge) after reading at
// most one byte past the limit. Anything but a regular file is refused before a byte is read
// (a directory: "read <path>: is a directory", others "read <path>: not a regular file"; a FIFO
// is not waited for). Other errors: "open <path>: <reason>", "read <path>: <reason>".
// Interrupted calls are retried.
Result<std::string> ReadFile(const std::string& path, size_t limit);
// As ReadFile, from the file already open as `fd` (named `path` in errors).
Result<std::string> ReadFile(int fd, const std::string& path, size_t limit);
// As ReadFile, but a larger file gives its first `limit` bytes; what lies past them is not read.
Result<std::string> ReadFileHead(const std::string& path, size_t limit);

// Creates `dir` and any missing ancestors with `mode` (before the process's mask). A directory
// that already exists is fine; an existing non-directory fails with "mkdir <path>: not a
// directory"; other failures are "mkdir <path>: <reason>" for the level that failed.
Status MkdirAll(const std::string& dir, unsigned mode);

// Opens `path` with open(2) `flags` (close-on-exec always added) and, when O_CREAT creates it,
// `mode` (before the process's mask). Interrupted calls are retried. Error: "open <path>:
// <reason>", wrapping ErrNotExist / ErrPermission where they apply.
Result<UniqueFd> Open(const std::string& path, int flags, unsigned mode = 0);

struct DirEntry {
  std::string Name;
  bool IsDir = false;  // a real directory; a symbolic link to one is not
};

// kByName: sorted bytewise; kAsListed: the file system's own order (stable while the folder does
// not change), for formats that are defined by it.
enum class ListOrder { kByName, kAsListed };

// The entries of `dir` without "." and "..", in `order`. Errors: "open <dir>: <reason>" when it
// cannot be opened, "readdirent <dir>: <reason>" when listing fails part-way.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir, ListOrder order = ListOrder::kByName);

// Writes all of `data` to `fd`, retrying interrupted and short writes. Error: "write <path>:
// <reason>".
Status WriteAll(const UniqueFd& fd, std::string_view data, const std::string& path);

// Sets the length of the file at `path` (or open as `fd`, `path` naming it in errors) to `size`,
// cutting it or growing it with zero bytes. Interrupted calls are retried. Error: "truncate
// <path>: <reason>".
Status Truncate(const std::string& path, int64_t size);
Status Truncate(const UniqueFd& fd, const std::string& path, int64_t size);

// Success when a file of `size` bytes can exist on the file system that holds `path` (or its
// nearest existing ancestor): no larger than the file system's total capacity (when it reports
// one) nor its largest possible file. Error: "a file of <size> bytes does not fit the file system
// at <path> (<limit> bytes)", or the failure to look the file system up ("statfs <path>:
// <reason>").
Status CheckFits(const std::string& path, int64_t size);

// Replaces the file at `path` with `data` so that a reader or a crash sees either the old file or
// the whole new one: a temporary file beside it (created with `mode`, before the process's mask)
// is written, flushed to stable storage and renamed over `path`, then the folder is flushed too.
// The temporary file is removed on every failure. Errors name `path` and the step that failed:
// "open", "write", "sync", "close", "rename" (for the folder, "sync <folder>").
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

}  // namespace trel::base

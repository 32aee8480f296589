// File hashing and the hash cache: the base64 SHA-1 text of a file's content, and the extended
// attributes in which a confirmed hash is remembered together with the state of the file it was
// confirmed for.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace trel::helpers {

// The cache attribute: the 28 bytes of a verified hash text, no terminator. Older builds wrote it
// alone; it is read and written unchanged.
inline constexpr std::string_view kHashAttr = "user.trel.sha1hash";
// Beside it, the stamp of the file as it was when that hash was confirmed (see FileStamp). A cached
// hash counts only while the file still has this stamp.
inline constexpr std::string_view kHashStampAttr = "user.trel.sha1hash.stamp";

// Streams the whole file at `path` through SHA-1 and returns the standard base64 text of the
// digest (28 characters). Fails with "failed to open file: <cause>" when the file cannot be opened
// and "failed to copy file: <cause>" when reading fails part-way; never returns a partial digest.
// `onRead`, when given, is told the size of each block as it is hashed (a progress line's count).
base::Result<std::string> HashFile(const std::string& path,
                                   const std::function<void(int64_t)>& onRead = nullptr);
// The same for a file already open for reading at its start; `path` names it in errors.
base::Result<std::string> HashOpenFile(int fd, const std::string& path,
                                       const std::function<void(int64_t)>& onRead = nullptr);

// What a cached hash is tied to: the open file's size, modification time in nanoseconds and inode
// as one text ("size=<n> mtime=<s>.<ns> ino=<n>"). Rewriting bytes in place, cutting or extending
// the file, or replacing it changes it. (Neither the change time, which every hard link and
// attribute write moves, nor the device number, which can change at a reboot, is part of it.)
base::Result<std::string> FileStamp(int fd, const std::string& path);
// FileStamp once the clock has moved past the file's modification time, so that any later write
// gives the file another stamp even where time stamps advance only once a clock tick. Waits up to
// about two seconds for a file written just now; "" when the file kept changing or is stamped in
// the future: such a hash is not cached.
base::Result<std::string> SettledStamp(int fd, const std::string& path);

// The raw value of the cache attribute of `path` (symbolic links followed), or the attribute
// layer's error ("getxattr <path>: no data available" when absent). It proves nothing about the
// file's content: CachedHash does.
base::Result<std::string> GetStoredHash(const std::string& path);
// The cached hash of the open file, only when its stamp is the file's stamp now. Errors: the
// attribute layer's when there is none, "cached hash of <path> has no stamp" (written by an older
// build) and "cached hash of <path> is stale: the file changed since it was hashed".
base::Result<std::string> CachedHash(int fd, const std::string& path);
// The same for the file at `path`, opened for the look-up only when it is a regular file ("<path>:
// not a regular file" otherwise). `seen`, when given, receives what stat told of the file, so that
// a caller needs no stat of its own.
base::Result<std::string> CachedHash(const std::string& path, struct stat* seen = nullptr);

// Remembers `hash` as the confirmed hash of the open file: the hash, then `stamp`, which must be
// the SettledStamp taken before the file was read. Refused with nothing written when `stamp` is
// "" ("<path> changed too recently to cache its hash") or is no longer the file's stamp ("<path>
// changed while it was hashed"). The one writer of the cache: every hash stored carries its stamp.
base::Status StoreHash(int fd, const std::string& path, std::string_view hash,
                       const std::string& stamp);
// Removes the cached hash and its stamp from `path`; neither being there (nor the file) is no
// error.
base::Status ForgetHash(const std::string& path);

}  // namespace trel::helpers

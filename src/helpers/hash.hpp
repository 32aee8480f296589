// File hashing and the hash cache: the base64 SHA-1 text of a file's content, and the extended
// attribute in which the verifier remembers a hash it has confirmed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace trel::helpers {

// The cache attribute: the 28 bytes of a verified hash text, no terminator.
inline constexpr std::string_view kHashAttr = "user.trel.sha1hash";

// Streams the whole file at `path` through SHA-1 and returns the standard base64 text of the
// digest (28 characters). Fails with "failed to open file: <cause>" when the file cannot be opened
// and "failed to copy file: <cause>" when reading fails part-way; never returns a partial digest.
// `onRead`, when given, is told the size of each block as it is hashed (a progress line's count).
base::Result<std::string> HashFile(const std::string& path,
                                   const std::function<void(int64_t)>& onRead = nullptr);

// The value of the cache attribute of `path` (symbolic links followed), or the attribute layer's
// error: "getxattr <path>: no data available" when absent, "... no such file or directory", ...
base::Result<std::string> GetStoredHash(const std::string& path);
// Creates or replaces the cache attribute of `path` with `hash`.
base::Status SetStoredHash(const std::string& path, std::string_view hash);
// Removes the cache attribute of `path`.
base::Status RemoveStoredHash(const std::string& path);

}  // namespace trel::helpers

// The agent's key file: read whole, or written once so that no crash can leave a partial key.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"

namespace trel::auth {

// The whole content of `path`; nullopt when the file does not exist. Other failures are
// operating-system errors ("open <path>: permission denied", "read <path>: is a directory") or
// a file larger than 64 KiB, which is no key ("read <path>: file larger than 65536 bytes").
base::Result<std::optional<std::string>> ReadKeyFile(const std::string& path);

// Replaces `path` with `text` atomically, making its folder first when it is missing (0700, the
// folders above it 0755): a temporary file beside it (read and write for owner and
// group, as the umask allows), fsync, rename over `path`, fsync of the folder. A partial key would
// be refused at every later start and never replaced, so it must never be seen under `path`.
// Errors name `path`; the temporary file is removed on every failure.
base::Status WriteKeyFileAtomically(const std::string& path, const std::string& text);

}  // namespace trel::auth

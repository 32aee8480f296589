// Extended attributes of files, as text values without a terminator (symbolic links followed).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace trel::helpers {

// The value of attribute `name` of `path`, or the system's error: "getxattr <path>: no data
// available" when the attribute is absent, wrapping base::ErrNotExist when the file is.
base::Result<std::string> GetXattr(const std::string& path, const std::string& name);
// Creates or replaces attribute `name` of `path` with `value`.
base::Status SetXattr(const std::string& path, const std::string& name, std::string_view value);
// Removes attribute `name` of `path`: "removexattr <path>: no data available" when it is absent.
base::Status RemoveXattr(const std::string& path, const std::string& name);

// The same on an open file, so that what is read or written belongs to the file that was checked;
// `path` only names it in errors.
base::Result<std::string> GetXattr(int fd, const std::string& path, const std::string& name);
base::Status SetXattr(int fd, const std::string& path, const std::string& name,
                      std::string_view value);

}  // namespace trel::helpers

// Paths by the system's own rules: "A joined with B" cleans the result and never lets an absolute
// B replace A, unlike std::filesystem's operator/.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace trel::base {

// Lexical clean as Go's path.Clean: collapses "//", drops ".", resolves "x/..", "" -> ".".
std::string CleanPath(std::string_view path);
// Joins non-empty elements with "/" and cleans; an absolute later element does not reset.
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string JoinPath(std::string_view a, std::string_view b);
// The working directory joined with `path` (when relative) and cleaned; links are not resolved.
Result<std::string> AbsPath(std::string_view path);
// True when the cleaned `path` is `dir` itself or lies below it (both compared after cleaning).
bool WithinDir(std::string_view dir, std::string_view path);
// True when `rel` is relative and joined to any directory stays inside it: the check for names
// that come from outside (manifest paths, asset ids, archive members) before anything is opened.
bool IsLocalName(std::string_view rel);
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);

}  // namespace trel::base

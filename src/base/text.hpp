// Small text helpers in the ASCII sense the protocols and documents use: white space, letter
// case, replacement and the local part of a qualified XML name.
#pragma once

#include <string>
#include <string_view>

namespace trel::base {

// `s` without the blanks (space, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimSpace(std::string_view s);

// `s` with ASCII letters in lower case; other bytes unchanged.
std::string ToLower(std::string_view s);

// True when `a` and `b` are equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// `text` with every occurrence of `from` replaced by `to`, left to right, never looking inside a
// replacement. An empty `from` replaces nothing.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);

// The name after the namespace prefix of "prefix:name" (the whole name when it has no prefix).
std::string_view LocalName(std::string_view qualified);

}  // namespace trel::base

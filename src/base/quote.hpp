// Go-style quoting (strconv.Quote), for quoted values in messages and log values.
#pragma once

#include <string>
#include <string_view>

namespace trel::base {

// A double-quoted text with Go escapes: \a \b \f \n \r \t \v \\ \", \xNN for invalid UTF-8 and
// control bytes, \uNNNN for non-printable runes; printable UTF-8 is kept as it is.
std::string Quote(std::string_view s);

// Decodes one UTF-8 rune at s[i]; returns the rune (0xFFFD for an invalid byte) and its length.
struct Rune {
  char32_t value;
  size_t size;
  bool valid;
};
Rune DecodeRune(std::string_view s, size_t i);

// Rough equivalent of unicode.IsPrint for runes at or above 0x80.
bool IsPrintRune(char32_t r);

// True when `a` and `b` are equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace trel::base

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

// `s` as XML character data or attribute value, escaped as Go's encoding/xml does: & < > " ' tab
// and CR (and LF unless `newlines` is kept) as character references, invalid UTF-8 and characters
// outside XML's range as U+FFFD, so outside text can never add markup to a document.
enum class Newlines { kEscape, kKeep };
std::string EscapeXML(std::string_view s, Newlines newlines = Newlines::kEscape);
void AppendEscapedXML(std::string& out, std::string_view s, Newlines newlines = Newlines::kEscape);

}  // namespace trel::base

/*
 * Turns arbitrary bytes into text fit for a message or an XML document. Quote and AppendEscapedXML
 * both walk their input with DecodeRune, which reports size 1 for a bad byte, so the loops keep
 * advancing and retry at the very next byte. They part ways on bad input: Quote preserves the
 * byte's value as an escape, while the XML writer substitutes U+FFFD.
 */
#include "base/quote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace trel::base {

// The caller must ensure i < s.size(), as the first byte is read unchecked.
Rune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  // C0 and C1 could only begin overlong forms, so they get 0 like stray continuation bytes. F5 and
  // above fall into the 3 case, which the next line rejects.
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (n == 0 || (n == 3 && c > 0xEF) || i + n > s.size()) return {0xFFFD, 1, false};
  // Keeps the lead byte's payload bits: E2 82 AC starts as 2, then becomes 0x82 and finally
  // 0x20AC.
  char32_t r = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return {0xFFFD, 1, false};
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Two-byte forms need no check here, because excluding C0 and C1 already rules out values below
  // 0x80.
  bool overlong = (n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF));
  if (overlong || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1, false};
  return {r, n, true};
}

bool IsPrintRune(char32_t r) {
  if (r < 0xA0) return r >= 0x20 && r < 0x7F;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  // False for the last two code points of each plane, such as U+FFFF and U+1FFFE.
  return (r & 0xFFFE) != 0xFFFE;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!r.valid) {
      // Uses the source byte, since r.value is 0xFFFD here; a genuine U+FFFD in the input is valid
      // and stays as it is.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (IsPrintRune(r.value)) {
      out.append(s.substr(i, r.size));
    } else {
      switch (r.value) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r.value < 0x20 || r.value == 0x7F)
            out += fmt::format("\\x{:02x}", unsigned(r.value));
          else if (r.value < 0x10000)
            out += fmt::format("\\u{:04x}", unsigned(r.value));
          else
            out += fmt::format("\\U{:08x}", unsigned(r.value));
      }
    }
    i += r.size;
  }
  return out + "\"";
}

namespace {

bool inCharacterRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace

void AppendEscapedXML(std::string& out, std::string_view s, Newlines newlines) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    std::string_view raw = s.substr(i, r.size);
    i += r.size;
    switch (r.value) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      case '\n':
        out += newlines == Newlines::kEscape ? "&#xA;" : "\n";
        break;
      default:
        // The replacement value 0xFFFD is itself in range, so without the validity test the raw
        // bad byte would be copied out.
        if (!r.valid || !inCharacterRange(r.value)) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(raw);
        }
    }
  }
}

std::string EscapeXML(std::string_view s, Newlines newlines) {
  std::string out;
  AppendEscapedXML(out, s, newlines);
  return out;
}

}  // namespace trel::base

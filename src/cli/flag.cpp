/*
 * Matches flag names and converts flag text to integers and booleans by Go's rules. ParseGoInt
 * strips the sign and leaves the magnitude to parseUnsigned, which takes the base from the prefix
 * and then checks digits, underscores and overflow; only afterwards is the signed range applied.
 * Failures come back as nullopt, without a reason.
 */
#include "cli/flag.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace trel::cli {

bool HasName(const std::string& name, const std::vector<std::string>& aliases, std::string_view n) {
  return n == name || std::find(aliases.begin(), aliases.end(), n) != aliases.end();
}

bool Flag::Matches(std::string_view n) const { return HasName(name, aliases, n); }

std::string FlagSpelling(std::string_view n) {
  return (n.size() == 1 ? "-" : "--") + std::string(n);
}

const Flag* FindFlag(const std::vector<Flag>& flags, std::string_view n) {
  for (const Flag& f : flags) {
    if (f.Matches(n)) return &f;
  }
  return nullptr;
}

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Greater than or equal to every base in use, so parseUnsigned refuses the character.
  return 99;
}

// Splits off a base prefix. The leading 0 of an octal number and an explicit prefix both count
// as a digit, so an underscore may follow them ("0x_1f", "0_7").
int takeBase(std::string_view& s, bool& afterDigit) {
  afterDigit = false;
  if (s.empty() || s[0] != '0') return 10;
  afterDigit = true;
  // A prefix counts only with something after it. A bare "0x" falls through to octal, where "x" is
  // no digit, and so fails.
  if (s.size() >= 3) {
    // Setting bit 0x20 folds an upper-case letter to lower case, so "0X1f" and "0x1F" take the
    // same path.
    switch (s[1] | 0x20) {
      case 'b':
        s.remove_prefix(2);
        return 2;
      case 'o':
        s.remove_prefix(2);
        return 8;
      case 'x':
        s.remove_prefix(2);
        return 16;
      default:
        break;
    }
  }
  // For a plain "0" nothing is left; the digit loop does not run and the result is 0.
  s.remove_prefix(1);
  return 8;
}

std::optional<uint64_t> parseUnsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool afterDigit = false;
  const uint64_t base = static_cast<uint64_t>(takeBase(s, afterDigit));
  bool afterUnderscore = false;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_') {
      // Refuses a leading or doubled underscore; one at the end is caught after the loop.
      if (!afterDigit) return std::nullopt;
      afterDigit = false;
      afterUnderscore = true;
      continue;
    }
    const auto d = static_cast<uint64_t>(digitValue(c));
    if (d >= base) return std::nullopt;
    // Tested before multiplying, because unsigned overflow would wrap unnoticed. In base 10,
    // 1844674407370955161 may still take the digit 5, but not 6.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return std::nullopt;
    n = n * base + d;
    afterDigit = true;
    afterUnderscore = false;
  }
  if (afterUnderscore) return std::nullopt;
  return n;
}

}  // namespace

std::optional<int64_t> ParseGoInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::optional<uint64_t> n = parseUnsigned(text);
  if (!n) return std::nullopt;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive: 9223372036854775808 is accepted
    // only with a minus sign. Negating while unsigned avoids signed overflow for that value.
    if (*n > kMax + 1) return std::nullopt;
    return static_cast<int64_t>(0 - *n);
  }
  if (*n > kMax) return std::nullopt;
  return static_cast<int64_t>(*n);
}

// Only these spellings count, so mixed forms such as "tRUE" give nullopt, as does empty text.
std::optional<bool> ParseGoBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) return false;
  return std::nullopt;
}

}  // namespace trel::cli

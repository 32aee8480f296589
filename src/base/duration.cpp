/*
 * Converts between nanosecond counts and text. Formatting stays in unsigned integers and peels
 * fractions off digit by digit; parsing sums number-and-unit pairs in long double nanoseconds and
 * rounds once at the end. Both set the sign aside first and then work on the magnitude.
 */
#include "base/duration.hpp"

#include <cstdint>
#include <limits>

#include "base/quote.hpp"

namespace trel::base {
namespace {

// Writes v / 10^prec with the fraction's trailing zeros dropped (Go's fmtFrac + fmtInt).
std::string fracText(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Digits come from the low end, so zeros are skipped until the first other digit: 1500 with
    // `prec` 3 drops two zeros, keeps the 5 and leaves 1, giving "1.5".
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negated as unsigned, because the smallest int64_t has no positive counterpart.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = fracText(u, 3) + "µs";
    } else {
      out = fracText(u, 6) + "ms";
    }
  } else {
    // For 90 s the remainder gives "30s" and the division leaves 1, hence "1m30s".
    std::string secs = fracText(u % 60000000000ULL, 9) + "s";
    u /= 60000000000ULL;
    if (u > 0) {
      std::string mins = std::to_string(u % 60) + "m";
      u /= 60;
      out = (u > 0 ? std::to_string(u) + "h" : "") + mins + secs;
    } else {
      out = secs;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Fail(Error::New("time: invalid duration " + Quote(text))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      value = value * 10 + (s[i++] - '0'), digits = true;
    if (i < s.size() && s[i] == '.') {
      i++;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    if (!digits) return invalid();
    // The unit runs to the next digit or dot, so "1m30s" yields "m" and leaves "30s" for the next
    // round.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) u++;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      mult = 1e3L;
    else if (unit == "ms")
      mult = 1e6L;
    else if (unit == "s")
      mult = 1e9L;
    else if (unit == "m")
      mult = 60e9L;
    else if (unit == "h")
      mult = 3600e9L;
    else if (unit.empty())
      return Fail(Error::New("time: missing unit in duration " + Quote(text)));
    else
      return Fail(Error::New("time: unknown unit " + Quote(unit) + " in duration " + Quote(text)));
    total += value * mult;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  // The cast truncates, and a fraction built from 0.1L can land just below the whole nanosecond,
  // so half is added first.
  auto ns = static_cast<int64_t>(total + 0.5L);
  return Duration(neg ? -ns : ns);
}

}  // namespace trel::base

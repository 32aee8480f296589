/*
 * Turns HTTP status codes into errors and ISO 8601 time spans into nanoseconds. A span is first
 * split by a regular expression into hour, minute and second parts; each part then goes through
 * partNanos, which relies on ParseFloat for the number, and the results are added with an overflow
 * check.
 */
#include "sms/util/util.hpp"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

#include "helpers/http/message.hpp"
#include "sms/client.hpp"

namespace trel::sms::util {

namespace {

const std::map<int, base::Error>& statusErrors() {
  // Built on first use: the sentinels live in another translation unit.
  static const std::map<int, base::Error> table = {
      {400, ErrBadRequest}, {500, ErrInternalServerError},
      {204, ErrNoContent},  {412, ErrPreconditionFailed},
      {404, ErrNotFound},   {409, ErrConflict},
  };
  return table;
}

// The unit of each part is its last character; the dot before a fraction is deliberately left
// unescaped, so any one character is accepted there and the number parse decides.
const RE2& durationPattern() {
  // Each group captures its unit letter along with the number, which is how partNanos knows the
  // factor. The anchors make PartialMatch cover the whole text.
  static const RE2 pattern(R"(^PT(\d+(?:.\d+)?H)?(\d+(?:.\d+)?M)?(\d+(?:.\d+)?S)?$)");
  return pattern;
}

base::Result<int64_t> partNanos(std::string_view part) {
  static const std::map<char, double> kUnit = {{'H', 3.6e12}, {'M', 6e10}, {'S', 1e9}};
  std::string_view number = part.substr(0, part.size() - 1);
  auto value = ParseFloat(number);
  if (!value) {
    return base::Fail(
        base::Errorf("invalid ISO8601 duration part value {}: {}", number, value.error()));
  }
  // For "1.5H" the number is 1.5 and the factor 3.6e12, which gives 5.4e12 ns.
  double nanos = *value * kUnit.at(part.back());
  // The bound is 2^63 as a double. The cast below is undefined for values from there on, and the
  // negated comparison would also refuse a NaN.
  if (!(nanos < 9.2233720368547758e18)) {
    return base::Fail(base::Errorf("invalid ISO8601 duration part value {}: {}", number,
                                   base::Error::New("duration out of range")));
  }
  return static_cast<int64_t>(nanos);
}

}  // namespace

base::Result<double> ParseFloat(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: "1,5" stops at the comma and is refused although 1 was
  // read.
  if (end != text.data() + text.size() || ec == std::errc::invalid_argument) {
    return base::Fail(
        base::Error::New(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", text)));
  }
  if (ec == std::errc::result_out_of_range) {
    // On a range error from_chars leaves value untouched, so strtod has to tell the two directions
    // apart: 1e999 becomes infinity, 1e-999 becomes zero.
    value = std::strtod(std::string(text).c_str(), nullptr);  // underflow to zero is fine
    if (std::isinf(value)) {
      return base::Fail(base::Error::New(
          fmt::format("strconv.ParseFloat: parsing \"{}\": value out of range", text)));
    }
  }
  return value;
}

base::Error GetHTTPStatusError(int status) {
  const auto& table = statusErrors();
  if (auto it = table.find(status); it != table.end()) return it->second;
  return base::Error::New(fmt::format("unsuccessful http response. status: {} - {}", status,
                                      helpers::http::StatusText(status)));
}

base::Result<base::Duration> ParseISO8601Duration(std::string_view text) {
  std::array<std::string, 3> parts;
  if (!RE2::PartialMatch(text, durationPattern(), &parts[0], &parts[1], &parts[2])) {
    return base::Fail(base::Error::New(fmt::format("invalid ISO8601 duration string {}", text)));
  }
  int64_t total = 0;
  for (const std::string& part : parts) {
    // A group that did not take part in the match leaves its string empty, so "PT" adds nothing
    // and yields 0.
    if (part.empty()) continue;
    TREL_TRY_ASSIGN(int64_t nanos, partNanos(part));
    // Parts that fit one by one can still add up to more than 64 bits.
    if (__builtin_add_overflow(total, nanos, &total)) {
      return base::Fail(base::Error::New(fmt::format("ISO8601 duration {} out of range", text)));
    }
  }
  return base::Duration(total);
}

}  // namespace trel::sms::util

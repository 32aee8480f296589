/*
 * Turns wall-clock time points into text, and RFC 3339 text back into an instant. The formatters
 * break a time point into calendar fields, through localParts for local time or gmtime_r for UTC,
 * and print them at fixed widths. ParseRFC3339 goes the other way without the C time functions: it
 * checks the separators, reads the fields by position, then folds date, time and offset into
 * seconds since the epoch.
 */
#include "base/time_format.hpp"

#include <cctype>
#include <chrono>
#include <ctime>

namespace trel::base {
namespace {

// localtime_r fills the caller's struct, so concurrent calls share no result buffer.
std::tm localParts(WallClock::time_point t) {
  std::time_t secs = WallClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Reads exactly `width` decimal digits at `pos`; -1 when they are not all digits.
int digits(std::string_view text, size_t pos, size_t width) {
  if (pos + width > text.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + width; i++) {
    // isdigit is undefined for a negative char, so bytes above 127 need the cast.
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// The size test comes first: it makes the fixed indexes valid here and in the field reads that
// follow.
bool separatorsAt(std::string_view text) {
  return text.size() >= 19 && text[4] == '-' && text[7] == '-' &&
         (text[10] == 'T' || text[10] == 't') && text[13] == ':' && text[16] == ':';
}

}  // namespace

Result<UnixTime> ParseRFC3339(std::string_view text) {
  auto bad = [&](std::string_view reason) {
    return Fail(Errorf("parsing time \"{}\": {}", text, reason));
  };
  if (!separatorsAt(text)) return bad("not in RFC 3339 form");
  int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
    return bad("not in RFC 3339 form");
  // year_month_day keeps the numbers as given, so ok() can reject 2023-02-29 instead of rolling it
  // over to March 1.
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day)};
  // Second 60 fails here, so leap seconds are not accepted.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad("value out of range");
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) pos++;
    size_t width = pos - start;
    // Nine digits are the limit: 999999999 still fits an int32_t.
    if (width == 0 || width > 9) return bad("bad fraction of a second");
    nanos = digits(text, start, width);
    // Scales to nanoseconds: ".5" reads as 5 with width 1 and takes eight steps to 500000000.
    for (size_t i = width; i < 9; i++) nanos *= 10;
  }
  int64_t offset = 0;
  std::string_view zone = text.substr(pos);
  // The zone is the whole remainder, so text after "Z" fails as a bad offset.
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return bad("bad time zone offset");
    // The sign covers hours and minutes alike: "-05:30" gives -(18000 + 1800) = -19800.
    offset = (zone[0] == '-' ? -1 : 1) * (int64_t{oh} * 3600 + int64_t{om} * 60);
  } else {
    return bad("bad time zone offset");
  }
  int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // Subtracting the offset leads to UTC: 20:07:45+01:00 becomes 19:07:45. Before 1970 `days` is
  // negative while `nanos` still counts forward from the second, so comparing seconds and then
  // nanos orders instants correctly.
  return UnixTime{days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset,
                  nanos};
}

std::string FormatRFC3339Millis(WallClock::time_point t) {
  std::tm tm = localParts(t);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  std::string zone = "Z";
  if (tm.tm_gmtoff != 0) {
    long off = tm.tm_gmtoff;
    // The sign is split off first so that / and % work on a positive number: -12600 gives
    // "-03:30".
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, zone);
}

std::string FormatRFC3339UTC(WallClock::time_point t) {
  std::time_t secs = WallClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatPlainLocal(WallClock::time_point t) {
  std::tm tm = localParts(t);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace trel::base

// Time points in the texts the system prints.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace trel::base {

// Local time, RFC 3339 with milliseconds: 2026-12-20T20:07:45.123+01:00 (Z for UTC).
std::string FormatRFC3339Millis(WallClock::time_point t);
// UTC, RFC 3339 without fraction: 2026-12-20T20:07:45Z.
std::string FormatRFC3339UTC(WallClock::time_point t);
// Local "YYYY/MM/DD HH:MM:SS" of the plain process logger.
std::string FormatPlainLocal(WallClock::time_point t);

// An instant as seconds and nanoseconds since the Unix epoch: wide enough for year 1, the zero
// time that documents written by Go services carry ("0001-01-01T00:00:00Z").
struct UnixTime {
  int64_t seconds = 0;
  int32_t nanos = 0;
  auto operator<=>(const UnixTime&) const = default;
};
// Parses RFC 3339 text (YYYY-MM-DDTHH:MM:SS, optional fraction of up to 9 digits, then Z or
// +hh:mm / -hh:mm) to the instant it names, so texts of one instant in two offsets compare equal.
// Fails with `parsing time "<text>": <reason>`.
Result<UnixTime> ParseRFC3339(std::string_view text);

}  // namespace trel::base

// Time points in the texts the system prints.
#pragma once

#include <string>

#include "base/duration.hpp"

namespace trel::base {

// Local time, RFC 3339 with milliseconds: 2026-12-20T20:07:45.123+01:00 (Z for UTC).
std::string FormatRFC3339Millis(WallClock::time_point t);
// UTC, RFC 3339 without fraction: 2026-12-20T20:07:45Z.
std::string FormatRFC3339UTC(WallClock::time_point t);
// Local "YYYY/MM/DD HH:MM:SS" of the plain process logger.
std::string FormatPlainLocal(WallClock::time_point t);

}  // namespace trel::base

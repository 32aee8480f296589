// Helpers that several playback-server drivers share.
#pragma once

#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace trel::sms::util {

// The sentinel of package sms for 400, 404, 409, 412, 500 and 204 (the very value, so callers
// compare it by identity); for any other code a new error
// "unsuccessful http response. status: <code> - <standard reason phrase or empty>".
base::Error GetHTTPStatusError(int status);

// Parses a time span of the form PT[nH][nM][nS], each number optionally with a fraction, into
// nanoseconds (each part truncated to whole nanoseconds, then added). "PT" alone is 0; days,
// weeks and signs are refused: "invalid ISO8601 duration string <text>". A part whose number does
// not parse fails with "invalid ISO8601 duration part value <number>: <cause>"; a span that does
// not fit in 64-bit nanoseconds fails as well.
base::Result<base::Duration> ParseISO8601Duration(std::string_view text);

// A 64-bit decimal float with the strictness of Go's strconv.ParseFloat for decimal texts: "1.5"
// and "1e5" parse, "1,5" and " 1" fail with `strconv.ParseFloat: parsing "<text>": invalid
// syntax`, a magnitude past the double range with `...: value out of range`.
base::Result<double> ParseFloat(std::string_view text);

}  // namespace trel::sms::util

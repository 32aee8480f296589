// Durations in the compact text form used throughout the system: 1m30s, 5m0s, 0s, 1.5h, 250ms.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace trel::base {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// Prints like Go's time.Duration.String: "1h2m3.5s", "1.5ms", "0s", "-2m0s".
std::string FormatDuration(Duration d);

// Parses a signed sequence of decimal numbers with optional fractions and unit suffixes
// (ns, us, µs, ms, s, m, h). Errors read `time: invalid duration "<text>"` as Go's do.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace trel::base

template <>
struct fmt::formatter<trel::base::Duration> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const trel::base::Duration& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(trel::base::FormatDuration(d), ctx);
  }
};

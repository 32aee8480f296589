// One time scale for the fixed timers of the long-running agents (tickers, back-offs, random
// waits). TREL_TIME_SCALE multiplies each of them; tests and the demo run agents at 0.001-0.01 so
// that a 5-minute ticker fires every 300 ms-3 s. Timers that are settings of their own are not
// scaled.
#pragma once

#include <optional>
#include <string>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace trel::base {

inline constexpr const char* kTimeScaleVariable = "TREL_TIME_SCALE";
// The factors whose scaled timers fit: a second stays at least a nanosecond, a day scaled stays
// far below the 292 years a Duration holds (room for a back-off to double past its cap).
inline constexpr double kMinTimeScale = 1e-9;
inline constexpr double kMaxTimeScale = 1e5;

// The factor a text gives: 1 when absent; a positive finite decimal from kMinTimeScale to
// kMaxTimeScale otherwise. Anything else fails with a message naming the variable and the value.
Result<double> ParseTimeScale(const std::optional<std::string>& text);

// The process's factor, read from the environment once. Agents call it at their start and end
// with its error; Scaled then never sees an invalid value.
const Result<double>& ProcessTimeScale();

// `d` multiplied by `scale`, rounded to whole nanoseconds.
Duration Scaled(Duration d, double scale);
// `d` multiplied by the process's factor (1 when it is invalid).
Duration Scaled(Duration d);

}  // namespace trel::base

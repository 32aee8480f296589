/*
 * Reads one factor from the environment and multiplies durations by it. ParseTimeScale validates
 * the text, ProcessTimeScale keeps its outcome, value or error, for the life of the process, and
 * the one-argument Scaled applies that outcome.
 */
#include "base/time_scale.hpp"

#include <cmath>
#include <cstdlib>

#include "base/quote.hpp"

namespace trel::base {

Result<double> ParseTimeScale(const std::optional<std::string>& text) {
  if (!text) return 1.0;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  // strtod stops at the first character it cannot use, so the end check rejects "0.5x"; isfinite
  // rejects the "inf" and "nan" that strtod accepts.
  if (text->empty() || end != text->c_str() + text->size() || !std::isfinite(value) || value <= 0) {
    return Fail(
        Errorf("invalid {} {}: must be a positive number", kTimeScaleVariable, Quote(*text)));
  }
  // Outside these bounds a scaled timer overflows the nanosecond count or rounds to nothing,
  // and the agent would spin instead of waiting.
  if (value < kMinTimeScale || value > kMaxTimeScale) {
    return Fail(Errorf("invalid {} {}: must be from {} to {} for the scaled timers to fit",
                       kTimeScaleVariable, Quote(*text), kMinTimeScale, kMaxTimeScale));
  }
  return value;
}

const Result<double>& ProcessTimeScale() {
  // Set once, on the first call; later changes to the variable have no effect.
  static const Result<double> scale = [] {
    const char* value = std::getenv(kTimeScaleVariable);
    return ParseTimeScale(value ? std::optional<std::string>(value) : std::nullopt);
  }();
  return scale;
}

Duration Scaled(Duration d, double scale) {
  return Duration(static_cast<Duration::rep>(std::llround(static_cast<double>(d.count()) * scale)));
}

Duration Scaled(Duration d) {
  const Result<double>& scale = ProcessTimeScale();
  return scale ? Scaled(d, *scale) : d;
}

}  // namespace trel::base

/*
 * Caps transfer speed with a token bucket that may go into debt. ApplyRateLimit parses the chosen
 * text and sets the rate on the process's limiter; a transfer then sizes its pieces with Slice and
 * passes each through Take, which sleeps off any debt.
 */
#include "helpers/http/rate_limit.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/quote.hpp"

namespace trel::helpers::http {
namespace {

// The floor matters below 163,840 bytes a second: at 50,000 a tenth of a second would be 5,000
// bytes, and this raises the slice to 16,384.
constexpr size_t kMinimumSlice = 16 << 10;
// The most one transfer takes at once, and what an idle process may save up: a tenth of a second.
double sliceFor(double rate) { return std::max(static_cast<double>(kMinimumSlice), rate / 10); }
constexpr const char* kRateForm = "must be bytes a second, optionally with k, M or G (50M)";

}  // namespace

std::optional<int64_t> ParseRate(std::string_view text) {
  int shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      default:
        break;
    }
  }
  // "50M" leaves "50" and gives 50 << 20, or 52,428,800. A lone "M" leaves nothing and is refused.
  // The bound is tested before shifting, since a large count would overflow.
  if (shift != 0) text.remove_suffix(1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0 ||
      n > (INT64_MAX >> shift))
    return std::nullopt;
  return n << shift;
}

RateLimiter& RateLimiter::Process() {
  static RateLimiter* limiter = new RateLimiter();  // never destroyed: transfers may outlive main
  return *limiter;
}

// A negative rate counts as no limit. Clearing the tokens drops both savings and debt from the old
// rate, but a caller already asleep in Take keeps its computed wait.
void RateLimiter::SetRate(int64_t bytesPerSecond) {
  std::lock_guard lock(mu_);
  rate_ = std::max<int64_t>(bytesPerSecond, 0);
  tokens_ = 0;
  refilled_ = Clock::now();
}

int64_t RateLimiter::Rate() const { return rate_.load(std::memory_order_relaxed); }

size_t RateLimiter::Slice() const {
  const int64_t rate = Rate();
  if (rate == 0) return SIZE_MAX;
  return static_cast<size_t>(sliceFor(static_cast<double>(rate)));
}

bool RateLimiter::Take(const base::Context& ctx, size_t bytes) {
  if (Rate() == 0) return true;
  std::chrono::duration<double> wait{};
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    const auto rate = static_cast<double>(rate_.load());
    // Asked again under the lock because SetRate may have lifted the limit since the first test; a
    // zero rate would also break the division below.
    if (rate == 0) return true;
    // What an idle process saved up passes at once, but never more than a slice's worth.
    const double burst = sliceFor(rate);
    tokens_ =
        std::min(burst, tokens_ + rate * std::chrono::duration<double>(now - refilled_).count());
    refilled_ = now;
    // The bytes are charged before the wait, which puts later callers behind this one. At
    // 1,000,000 bytes a second with an empty bucket, two takes of 100,000 at the same moment leave
    // -100,000 and then -200,000, so they wait 0.1 and 0.2 seconds.
    tokens_ -= static_cast<double>(bytes);
    if (tokens_ >= 0) return true;
    wait = std::chrono::duration<double>(-tokens_ / rate);
  }
  // The sleep runs after the lock is released, so others can charge their own bytes meanwhile.
  return base::SleepFor(ctx, std::chrono::duration_cast<base::Duration>(wait));
}

// A given flag wins even when it is "0" or empty; empty text is an error there, while an empty
// variable is ignored. On an error the limiter keeps its rate.
base::Status ApplyRateLimit(const std::optional<std::string>& flag) {
  std::optional<std::string> text = flag;
  std::string source;
  if (text) {
    source = "value " + base::Quote(*text) + " for flag -limit-rate";
  } else if (const char* set = std::getenv(kRateLimitVariable); set != nullptr && *set != '\0') {
    text = set;
    source = std::string(kRateLimitVariable) + " " + base::Quote(*text);
  } else {
    return base::Ok();
  }
  const std::optional<int64_t> rate = ParseRate(*text);
  if (!rate) return base::Fail(base::Errorf("invalid {}: {}", source, kRateForm));
  RateLimiter::Process().SetRate(*rate);
  return base::Ok();
}

}  // namespace trel::helpers::http

// The process-wide cap on transfer speed: one token bucket that every connection, chunk and retry
// of the process takes its bytes from, received and sent alike.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace trel::helpers::http {

// The variable that sets the process's limit when no flag does.
inline constexpr const char* kRateLimitVariable = "TREL_RATE_LIMIT";

// Bytes a second as written after --limit-rate or in TREL_RATE_LIMIT: a whole number, optionally
// followed by k, M or G (either case; 1024, 1024² and 1024³ bytes, as curl counts them): "50M",
// "512k", "100000". 0 means no limit. nullopt for anything else, negative numbers included.
std::optional<int64_t> ParseRate(std::string_view text);

class RateLimiter {
 public:
  // The limiter of every transfer of this process; unlimited until SetRate.
  static RateLimiter& Process();

  // `bytesPerSecond` from now on; 0 lifts the limit.
  void SetRate(int64_t bytesPerSecond);
  int64_t Rate() const;
  // Lets `bytes` pass: returns at once while the bucket holds them, else waits until the rate has
  // paid for them. Callers that come while others wait queue behind them, so the sum of all
  // transfers keeps to the rate. False when `ctx` ended while waiting.
  bool Take(const base::Context& ctx, size_t bytes);
  // How many bytes to take at a time so that transfers move smoothly: a tenth of a second's
  // worth, at least 16 KiB; every byte at once when there is no limit.
  size_t Slice() const;

 private:
  using Clock = std::chrono::steady_clock;
  mutable std::mutex mu_;
  std::atomic<int64_t> rate_{0};  // read without the lock: unlimited transfers never wait for it
  double tokens_ = 0;             // below 0 while takers wait for what they already took
  Clock::time_point refilled_{};
};

// Sets the process's limit from `flag` (the --limit-rate text) when it was given, else from
// TREL_RATE_LIMIT when that is set and not empty. Errors: "invalid value <text> for flag
// -limit-rate: ..." and "invalid TREL_RATE_LIMIT <text>: ...", both ending with "must be bytes a
// second, optionally with k, M or G (50M)".
base::Status ApplyRateLimit(const std::optional<std::string>& flag);

}  // namespace trel::helpers::http

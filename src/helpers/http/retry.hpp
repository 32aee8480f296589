// A client that sends each request through another client and retries failed attempts with
// exponential back-off. It writes no log lines.
#pragma once

#include <functional>
#include <memory>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "helpers/http/client.hpp"

namespace trel::helpers::http {

struct RetryOptions {
  base::Duration minWait = std::chrono::seconds(1);
  base::Duration maxWait = std::chrono::seconds(30);
  // Waits `d` before the next attempt; false when `ctx` ended first. Tests inject one that
  // records the waits instead of sleeping.
  std::function<bool(const base::Context& ctx, base::Duration d)> wait = base::SleepFor;
};

// `retries` retries (retries + 1 attempts) of each request through `base`:
// - transport errors are retried unless the context is done or the error is too many
//   redirects, an unsupported scheme, an invalid header or an unverified server certificate;
// - responses 429, 0 and 5xx other than 501 are retried; every other response is returned;
// - before retry k (from 0) it waits minWait * 2^k, at most maxWait; a 429 or 503 carrying
//   Retry-After (seconds or an HTTP date) waits that long instead;
// - request bodies are buffered and replayed; bodies of retried responses are drained;
// - a response handed to the caller whose body then fails is the caller's error, not retried,
//   unless the caller's sink is Restartable: then it is a transport failure like any other.
// Giving up fails with `Get "url": GET url giving up after N attempt(s)[: cause]`, the URL's
// password masked; the last response is not returned.
std::shared_ptr<const Client> NewRetryClient(std::shared_ptr<const Client> base, int retries,
                                             RetryOptions options = {});

// The wait before retry `attempt` (from 0) after `resp` (null after a transport error).
base::Duration RetryWait(const RetryOptions& options, int attempt, const Response* resp,
                         base::WallClock::time_point now = base::WallClock::now());

}  // namespace trel::helpers::http

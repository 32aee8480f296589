// Go-style contexts: cancellation and deadlines that flow from a parent to its children.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace trel::base {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct ContextState;
}

// Unregisters an OnCancel callback when destroyed; after that the callback never runs.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<detail::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept
      : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

 private:
  void release();
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never cancelled, no deadline.
  static Context Background();

  bool Done() const;
  // nullopt while live; ErrCanceled or ErrDeadlineExceeded once done.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Runs `callback` once when the context is cancelled (at once, on this thread, if it already is).
  // The callback must not block; it runs on the cancelling thread.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> callback) const;
  // Blocks until the context is done or `timeout` elapses; true when the context is done.
  bool WaitFor(Duration timeout) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

using CancelFunc = std::function<void()>;

// A child context and the function that cancels it (and its children); calling it twice is fine.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Sleeps for `d`; false when the context was cancelled first.
bool SleepFor(const Context& ctx, Duration d);

}  // namespace trel::base

/*
 * Keeps a tree of shared states in which the first error set on a state ends it for good. cancel()
 * records that error, wakes the waiters and runs the callbacks registered through OnCancel;
 * WithCancel registers one on the parent that cancels the child, so an ending travels down the
 * tree and not up. WithDeadline can add an entry to a single background timer thread, which
 * cancels the state when its time comes. Links between states are weak, so neither a parent nor
 * the timer keeps a context alive.
 */
#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace trel::base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  // Starts at 1 because a CancelRegistration with id 0 holds nothing.
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Held by the parent's callback so that a cancelled parent reaches this child.
  CancelRegistration parentLink;

  void cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      // The first reason wins: a deadline that passes after a manual cancel leaves ErrCanceled in
      // place.
      if (err) return;
      err = why;
      run.swap(callbacks);
    }
    cv.notify_all();
    // Runs without mu held, since the callback from WithCancel locks this same mutex to read err
    // and would deadlock.
    for (auto& [id, fn] : run) fn();
  }
};

namespace {

// One thread for every deadline of the process, so that a timeout costs no thread of its own.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* timer = new DeadlineTimer();  // never destroyed: contexts may outlive main
    return *timer;
  }
  void Add(Clock::time_point when, std::weak_ptr<ContextState> state) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(state));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // The front is looked at again after every wake-up, because Add may have put an earlier
      // deadline there: while waiting for one 30s away, a new one 5s away takes over.
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto state = first->second.lock();
      queue_.erase(first);
      // Released while cancelling, since a callback that calls WithDeadline can reach Add, which
      // takes mu_.
      lock.unlock();
      if (state) state->cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> queue_;
};

}  // namespace
}  // namespace detail

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { release(); }

void CancelRegistration::release() {
  if (auto state = state_.lock(); state && id_ != 0) {
    std::lock_guard lock(state->mu);
    state->callbacks.erase(id_);
  }
  id_ = 0;
}

Context Context::Background() {
  static const auto root = std::make_shared<detail::ContextState>();
  return Context(root);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

CancelRegistration Context::OnCancel(std::function<void()> callback) const {
  std::unique_lock lock(state_->mu);
  if (state_->err) {
    // Unlocked first because the callback may lock this state, as WithCancel's does; that is also
    // how a child of an ended parent starts out ended.
    lock.unlock();
    callback();
    return {};
  }
  uint64_t id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(callback));
  return CancelRegistration(state_, id);
}

bool Context::WaitFor(Duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->err.has_value(); });
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<detail::ContextState>();
  state->deadline = parent.Deadline();
  std::weak_ptr<detail::ContextState> weak = state;
  std::weak_ptr<detail::ContextState> weakParent = parent.state_;
  state->parentLink = parent.OnCancel([weak, weakParent] {
    auto s = weak.lock();
    auto p = weakParent.lock();
    if (!s || !p) return;
    std::optional<Error> why;
    {
      std::lock_guard lock(p->mu);
      why = p->err;
    }
    s->cancel(why.value_or(ErrCanceled));
  });
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->cancel(ErrCanceled);
  };
  return {Context(state), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parentDeadline = parent.Deadline();
  // With a parent due in 10s and 30s asked for, the child reports 10s and ends through the parent,
  // with no timer entry of its own.
  if (parentDeadline && *parentDeadline <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  ctx.state_->deadline = deadline;
  if (Clock::now() >= deadline) {
    ctx.state_->cancel(ErrDeadlineExceeded);
  } else {
    detail::DeadlineTimer::Get().Add(deadline, ctx.state_);
  }
  // The analyzer loses track of the copy of a std::function here and reports a leak.
  return {ctx, cancel};  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool SleepFor(const Context& ctx, Duration d) { return !ctx.WaitFor(d); }

}  // namespace trel::base

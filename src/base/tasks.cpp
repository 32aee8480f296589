#include "base/tasks.hpp"

#include <algorithm>

namespace trel::base {
namespace detail {

Workers::Workers(int width) : width_(std::max(width, 1)) {}

Workers::~Workers() {
  WaitIdle();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void Workers::Post(std::function<void()> task, Block block) {
  std::unique_lock lock(mu_);
  if (block == Block::kWhileFull) cv_.wait(lock, [&] { return busy_ < width_; });
  busy_++;
  queue_.push_back(std::move(task));
  // A queued task that an idle thread has not taken yet counts against the idle ones.
  const int waitingForAThread = static_cast<int>(queue_.size()) - idle_;
  if (waitingForAThread > 0 && threads_.size() < static_cast<size_t>(width_))
    threads_.emplace_back([this] { work(); });
  cv_.notify_all();
}

void Workers::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    idle_++;
    cv_.wait(lock, [&] { return !queue_.empty() || stop_; });
    idle_--;
    if (queue_.empty()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
    busy_--;
    cv_.notify_all();
  }
}

void Workers::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return busy_ == 0; });
}

int Workers::Busy() {
  std::lock_guard lock(mu_);
  return busy_;
}

}  // namespace detail

TaskGroup::TaskGroup(int width) : TaskGroup(Context::Background(), width) {}

TaskGroup::TaskGroup(const Context& parent, int width)
    : ctx_(Context::Background()), workers_(width) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(std::function<Status()> task) {
  workers_.Post(
      [this, task = std::move(task)] {
        if (Status st = task(); !st) record(st.error());
      },
      detail::Workers::Block::kNever);
}

void TaskGroup::record(const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (first_) return;
    first_ = err;
  }
  cancel_();
}

Status TaskGroup::Wait() {
  workers_.WaitIdle();
  cancel_();
  std::lock_guard lock(mu_);
  if (first_) return Fail(*first_);
  return Ok();
}

BoundedPool::BoundedPool(int limit, ErrorPolicy policy) : policy_(policy), workers_(limit) {}

BoundedPool::~BoundedPool() { (void)Wait(); }

void BoundedPool::Submit(std::function<Status()> task) {
  workers_.Post(
      [this, task = std::move(task)] {
        Status st = task();
        if (st) return;
        std::lock_guard lock(mu_);
        if (policy_ == ErrorPolicy::kCollectAll || errors_.empty()) errors_.push_back(st.error());
      },
      detail::Workers::Block::kWhileFull);
}

int BoundedPool::Running() { return workers_.Busy(); }

Status BoundedPool::Wait() {
  workers_.WaitIdle();
  std::lock_guard lock(mu_);
  if (errors_.empty()) return Ok();
  return Fail(errors_.size() == 1 ? errors_.front() : Join(errors_));
}

}  // namespace trel::base

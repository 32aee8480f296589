#include "base/tasks.hpp"

namespace trel::base {

TaskGroup::TaskGroup() : TaskGroup(Context::Background()) {}

TaskGroup::TaskGroup(const Context& parent) : ctx_(Context::Background()) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(std::function<Status()> task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    if (Status st = task(); !st) record(st.error());
  });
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
  for (;;) {
    std::vector<std::thread> joining;
    {
      std::lock_guard lock(mu_);
      joining.swap(threads_);
    }
    if (joining.empty()) break;
    for (auto& t : joining) t.join();
  }
  cancel_();
  std::lock_guard lock(mu_);
  if (first_) return Fail(*first_);
  return Ok();
}

BoundedPool::BoundedPool(int limit, ErrorPolicy policy) : limit_(limit < 1 ? 1 : limit), policy_(policy) {}

BoundedPool::~BoundedPool() {
  (void)Wait();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void BoundedPool::Submit(std::function<Status()> task) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return busy_ < limit_ && !handover_; });
  busy_++;
  handover_ = std::move(task);
  if (idle_ == 0 && workers_.size() < static_cast<size_t>(limit_)) workers_.emplace_back([this] { work(); });
  cv_.notify_all();
}

// Workers live as long as the pool, so a long stream of tasks does not pile up threads.
void BoundedPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    idle_++;
    cv_.wait(lock, [&] { return handover_ || stop_; });
    idle_--;
    if (!handover_) return;
    auto task = std::move(*handover_);
    handover_.reset();
    cv_.notify_all();
    lock.unlock();
    Status st = task();
    lock.lock();
    if (!st && (policy_ == ErrorPolicy::kCollectAll || errors_.empty())) errors_.push_back(st.error());
    busy_--;
    cv_.notify_all();
  }
}

int BoundedPool::Running() {
  std::lock_guard lock(mu_);
  return busy_;
}

Status BoundedPool::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return busy_ == 0; });
  if (errors_.empty()) return Ok();
  return Fail(errors_.size() == 1 ? errors_.front() : Join(errors_));
}

}  // namespace trel::base

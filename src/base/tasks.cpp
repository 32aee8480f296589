#include "base/tasks.hpp"

#include <algorithm>
#include <atomic>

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
  taskReady_.notify_all();
  for (auto& t : workers_) t.join();
}

void BoundedPool::Submit(std::function<Status()> task) {
  std::unique_lock lock(mu_);
  slotFree_.wait(lock, [&] { return busy_ < limit_; });
  busy_++;
  queue_.push_back(std::move(task));
  // As many workers as tasks handed over: then one that is not running a task is waiting for this
  // one, or about to look at the queue.
  if (workers_.size() < static_cast<size_t>(busy_)) {
    workers_.emplace_back([this] { work(); });
  } else {
    taskReady_.notify_one();
  }
}

// Workers live as long as the pool, so a long stream of tasks does not pile up threads.
void BoundedPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    taskReady_.wait(lock, [&] { return !queue_.empty() || stop_; });
    if (queue_.empty()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Status st = task();
    task = nullptr;  // what it holds goes before Wait() can return
    lock.lock();
    if (!st && (policy_ == ErrorPolicy::kCollectAll || errors_.empty())) errors_.push_back(st.error());
    busy_--;
    slotFree_.notify_one();
    if (busy_ == 0) allDone_.notify_all();
  }
}

int BoundedPool::Running() {
  std::lock_guard lock(mu_);
  return busy_;
}

Status BoundedPool::Wait() {
  std::unique_lock lock(mu_);
  allDone_.wait(lock, [&] { return busy_ == 0; });
  if (errors_.empty()) return Ok();
  return Fail(errors_.size() == 1 ? errors_.front() : Join(errors_));
}

Status ForEachIndex(size_t count, int width, ErrorPolicy policy,
                    const std::function<Status(size_t)>& task) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<Error> errors;
  auto run = [&] {
    for (size_t i = next++; i < count; i = next++) {
      Status st = task(i);
      if (st) continue;
      std::lock_guard lock(mu);
      if (policy == ErrorPolicy::kCollectAll || errors.empty()) errors.push_back(st.error());
    }
  };
  const size_t threads = std::min<size_t>(count, static_cast<size_t>(std::max(width, 1)));
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; t++) helpers.emplace_back(run);
  run();
  for (auto& t : helpers) t.join();
  if (errors.empty()) return Ok();
  return Fail(errors.size() == 1 ? errors.front() : Join(errors));
}

}  // namespace trel::base

/*
 * Runs tasks on worker threads and gathers their errors. TaskGroup and BoundedPool wrap each task
 * in a closure that stores its error under their own mutex, then post it to Workers, whose threads
 * share one queue. The two differ in whether posting waits for a free slot and whether an error
 * cancels a context. Their Wait lets busy_ fall to zero before it reads the errors. ForEachIndex
 * uses no queue: its threads draw indexes from an atomic counter.
 */
#include "base/tasks.hpp"

#include <algorithm>
#include <atomic>

namespace trel::base {
namespace detail {

Workers::Workers(int width) : width_(std::max(width, 1)) {}

Workers::~Workers() {
  WaitIdle();
  {
    std::lock_guard lock(mu_);
    // Set under the mutex, or a thread that has just tested its wait condition could miss the
    // change and sleep through the notify.
    stop_ = true;
  }
  taskReady_.notify_all();
  for (auto& t : threads_) t.join();
}

void Workers::Post(std::function<void()> task, Block block) {
  std::unique_lock lock(mu_);
  if (block == Block::kWhileFull) slotFree_.wait(lock, [&] { return busy_ < width_; });
  busy_++;
  queue_.push_back(std::move(task));
  // As many threads as tasks queued or running, up to the width: then a thread that is not running
  // a task is waiting for this one, or about to look at the queue.
  if (threads_.size() < static_cast<size_t>(std::min(busy_, width_))) {
    // The new thread blocks on mu_ until this Post returns, and then finds the task in the queue,
    // so it needs no notify.
    threads_.emplace_back([this] { work(); });
  } else {
    taskReady_.notify_one();
  }
}

void Workers::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    taskReady_.wait(lock, [&] { return !queue_.empty() || stop_; });
    // stop_ alone does not end a thread; it leaves only when the queue is empty too.
    if (queue_.empty()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // The task runs unlocked, so other threads can take work and the task itself can post more.
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before WaitIdle() can return
    lock.lock();
    busy_--;
    slotFree_.notify_one();
    if (busy_ == 0) allIdle_.notify_all();
  }
}

void Workers::WaitIdle() {
  std::unique_lock lock(mu_);
  allIdle_.wait(lock, [&] { return busy_ == 0; });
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
  // Replaces the Background() that the initializer list put there, since WithCancel gives both
  // halves at once.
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
  // Called after mu_ is released, so that whatever the cancellation sets off can take mu_ without
  // a deadlock.
  cancel_();
}

Status TaskGroup::Wait() {
  workers_.WaitIdle();
  // Cancels after success too, so tasks started after a Wait run under an ended context.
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

void Pending::Add() {
  std::lock_guard lock(mu_);
  pending_++;
}

void Pending::Done(const Status& st) {
  std::lock_guard lock(mu_);
  if (!st && !first_) first_ = st.error();
  // Notifying under the lock keeps a waiter from returning, and perhaps destroying this object,
  // while cv_ is still in use.
  if (--pending_ == 0) cv_.notify_all();
}

Status Pending::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ == 0; });
  if (first_) return Fail(*first_);
  return Ok();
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
  // The caller works too: count 10 and width 4 start three helpers, and count 0 starts none.
  const size_t threads = std::min<size_t>(count, static_cast<size_t>(std::max(width, 1)));
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; t++) helpers.emplace_back(run);
  run();
  // After the joins no other thread touches `errors`, so it is read without the lock.
  for (auto& t : helpers) t.join();
  if (errors.empty()) return Ok();
  return Fail(errors.size() == 1 ? errors.front() : Join(errors));
}

}  // namespace trel::base

// Threads, not callbacks: task groups, bounded pools and a one-slot mailbox.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace trel::base {

namespace detail {

// Up to `width` threads that run queued tasks in order; a thread is started only when a task
// finds every existing one busy, and lives until the set is destroyed. Shared by TaskGroup and
// BoundedPool, so neither starts more threads than its width.
class Workers {
 public:
  explicit Workers(int width);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers();  // runs what is queued, then ends the threads

  // Queues `task`. With kWhileFull, first waits until fewer than `width` tasks are queued or
  // running.
  enum class Block { kNever, kWhileFull };
  void Post(std::function<void()> task, Block block);
  // Waits until nothing is queued or running.
  void WaitIdle();
  // Tasks queued or running now.
  int Busy();

 private:
  void work();
  std::mutex mu_;
  // One condition per kind of waiter, each woken once per event: a freed slot wakes one poster and
  // a queued task one thread, so a long list of short tasks does not wake every thread for every
  // task.
  std::condition_variable slotFree_;
  std::condition_variable taskReady_;
  std::condition_variable allIdle_;
  const int width_;
  int busy_ = 0;  // queued or running
  bool stop_ = false;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace detail

// Runs tasks on at most `width` threads; Wait() waits for them all and gives the first error.
// Go never blocks: a task that finds every thread busy waits in order for one. Constructed with
// a parent context, the group's Context() is cancelled at the first error. Tasks that wait for
// other tasks of the same group need a width that lets those run.
class TaskGroup {
 public:
  static constexpr int kDefaultWidth = 64;
  explicit TaskGroup(int width = kDefaultWidth);
  explicit TaskGroup(const Context& parent, int width = kDefaultWidth);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();  // waits for every task

  void Go(std::function<Status()> task);
  Status Wait();
  const Context& GroupContext() const { return ctx_; }

 private:
  void record(const Error& err);
  std::mutex mu_;
  std::optional<Error> first_;
  Context ctx_;
  CancelFunc cancel_;
  detail::Workers workers_;  // last: its threads end before the members they use
};

enum class ErrorPolicy { kFirst, kCollectAll };

// At most `limit` tasks at once: Submit blocks while the pool is full. Running tasks are never
// cancelled by the pool; errors are kept by the policy (the first one, or all joined).
class BoundedPool {
 public:
  BoundedPool(int limit, ErrorPolicy policy = ErrorPolicy::kFirst);
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;
  ~BoundedPool();  // waits for every task

  void Submit(std::function<Status()> task);
  // Waits for every submitted task; the first error, or all errors joined with "\n".
  Status Wait();
  // How many tasks are running now.
  int Running();

 private:
  std::mutex mu_;
  ErrorPolicy policy_;
  std::vector<Error> errors_;
  detail::Workers workers_;  // last: its threads end before the members they use
};

// Counts the tasks one caller handed to a shared group or pool, so that it waits for its own
// only; keeps the first error they report.
class Pending {
 public:
  void Add();
  void Done(const Status& st);
  // Waits until every Add has had its Done; the first error reported.
  Status Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
  std::optional<Error> first_;
};

// Runs `task(i)` for every i in [0, count) on at most `width` threads (below 1 counts as 1), each
// taking the next index as it becomes free, so that a long list of small tasks costs no handover
// per task. Every index runs whatever the others return; the errors are kept by the policy.
Status ForEachIndex(size_t count, int width, ErrorPolicy policy,
                    const std::function<Status(size_t)>& task);

// A queue with room for one value.
template <typename T>
class Mailbox {
 public:
  // Blocks while the slot is full; false when `ctx` ended first.
  bool Put(const Context& ctx, T value) {
    auto wake = ctx.OnCancel([this] { notifyAll(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_ || ctx.Done(); });
    if (slot_) return false;
    slot_ = std::move(value);
    cv_.notify_all();
    return true;
  }
  // Puts `value`, replacing whatever waits in the slot.
  void Replace(T value) {
    std::lock_guard lock(mu_);
    slot_ = std::move(value);
    cv_.notify_all();
  }
  // Blocks for a value; nullopt when `ctx` ended first.
  std::optional<T> Take(const Context& ctx) {
    auto wake = ctx.OnCancel([this] { notifyAll(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_ || ctx.Done(); });
    if (!slot_) return std::nullopt;
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return out;
  }

 private:
  void notifyAll() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
};

}  // namespace trel::base

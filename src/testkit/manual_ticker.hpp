// A ticker that ticks only when the test says so and records every period it was started with,
// so that tests of the agents' pollers never wait for real time.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ticker.hpp"

namespace trel::testkit {

class ManualTicker final : public base::PollTimer {
 public:
  // Shared between the test and every ticker it hands to the code under test.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int ticks = 0;                     // ticks given and not yet taken
    int waiting = 0;                   // callers blocked in Wait
    std::vector<std::string> periods;  // every Reset, in the compact duration form

    void Tick() {
      std::lock_guard lock(mu);
      ticks++;
      cv.notify_all();
    }
  };

  explicit ManualTicker(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void Reset(base::Duration period) override {
    std::lock_guard lock(s_->mu);
    s_->periods.push_back(base::FormatDuration(period));
  }
  bool Wait(const base::Context& ctx) override {
    auto wake = ctx.OnCancel([s = s_] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lock(s_->mu);
    s_->waiting++;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return s_->ticks > 0 || ctx.Done(); });
    s_->waiting--;
    if (ctx.Done()) return false;
    s_->ticks--;
    return true;
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace trel::testkit

// Test helper: a manual clock that lets the test act at every sleep, such as a person answering a
// request that the code under test polls for.
#pragma once

#include <functional>

#include "core/time.h"

namespace sivo::testing {

// Time moves only by the sleeps (as ManualClock); after each sleep `on_sleep` runs, when set.
class SleepHookClock final : public Clock {
 public:
  std::function<void()> on_sleep;
  int sleeps = 0;  // sleeps so far

  std::chrono::system_clock::time_point system_now() const override { return inner_.system_now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return inner_.steady_now(); }
  void sleep_for(Duration d) override {
    ++sleeps;
    inner_.sleep_for(d);
    if (on_sleep) on_sleep();
  }

 private:
  ManualClock inner_;
};

}  // namespace sivo::testing

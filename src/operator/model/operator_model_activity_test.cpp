// Operator model call counters: start and finish marks, the clock's time, and no wrap-around.
#include "operator/model/operator_model_activity.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(OperatorModelActivity, MarksCountCallsAndStampTheClock) {
  ManualClock clock(system_clock::time_point(milliseconds(5'000)));
  OperatorModelActivity a;
  mark_operator_model_call_started(a, clock);
  mark_operator_model_call_started(a, clock);
  EXPECT_EQ(a.calls_in_flight.load(), 2u);
  EXPECT_EQ(a.last_activity_ms.load(), 5'000u);

  clock.set_system_now(system_clock::time_point(milliseconds(9'000)));
  mark_operator_model_call_finished(a, clock);
  EXPECT_EQ(a.calls_in_flight.load(), 1u);
  EXPECT_EQ(a.last_activity_ms.load(), 9'000u);
  mark_operator_model_call_finished(a, clock);
  mark_operator_model_call_finished(a, clock);  // one too many: stays at 0
  EXPECT_EQ(a.calls_in_flight.load(), 0u);
}

TEST(OperatorModelActivity, CallMarkHoldsBothCountersForItsLifetime) {
  ManualClock clock;
  OperatorModelActivity a;
  {
    OperatorModelCallMark outer(a, clock);
    OperatorModelCallMark inner(a, clock);
    EXPECT_EQ(a.calls_active.load(), 2u);
    EXPECT_EQ(a.calls_in_flight.load(), 2u);
  }
  EXPECT_EQ(a.calls_active.load(), 0u);
  EXPECT_EQ(a.calls_in_flight.load(), 0u);
  a.context_window = 8192;
  a.reset();
  EXPECT_EQ(a.context_window.load(), 0u);
  EXPECT_EQ(a.last_activity_ms.load(), 0u);
}

}  // namespace
}  // namespace sivo::operator_

// Two nodes in one process: each application state keeps its own operator activity and its own
// lane windows, so a call counted or a window learned on one node is not seen by the other.
#include "operator/model/operator_state.h"

#include <gtest/gtest.h>

#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"

namespace sivo::operator_ {
namespace {

TEST(OperatorState, TwoStatesKeepApartTheirActivityAndLaneWindows) {
  server::AppState first{server::AppStateInit{}};
  server::AppState second{server::AppStateInit{}};
  EXPECT_EQ(&operator_state(first), &operator_state(first)) << "created once per state";
  EXPECT_NE(&operator_state(first), &operator_state(second));

  ManualClock clock;
  {
    OperatorModelCallMark mark(operator_state(first).activity, clock);
    EXPECT_EQ(operator_state(first).activity.calls_in_flight.load(), 1u);
    EXPECT_EQ(operator_state(second).activity.calls_in_flight.load(), 0u);
  }
  EXPECT_EQ(operator_state(first).activity.calls_in_flight.load(), 0u);

  first.lanes->lane_windows.store(18080, 8192);
  EXPECT_EQ(first.lanes->lane_windows.lookup(18080), 8192u);
  EXPECT_EQ(second.lanes->lane_windows.lookup(18080), std::nullopt);
}

}  // namespace
}  // namespace sivo::operator_

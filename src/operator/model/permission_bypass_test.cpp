#include "operator/model/permission_bypass.h"

#include <gtest/gtest.h>

#include "operator/model/operator_lane_reload.h"
#include "server/app_state.h"

namespace sivo::operator_ {
namespace {

using namespace std::chrono_literals;

TEST(PermissionBypass, EachSwitchOnHasItsOwnWindowAndAnOlderEndNeverCutsANewerOne) {
  PermissionBypass bypass;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  EXPECT_FALSE(bypass.active(t0)) << "off at start";
  const uint64_t first = bypass.enable(t0 + 300s);
  EXPECT_TRUE(bypass.active(t0 + 299s));
  EXPECT_FALSE(bypass.active(t0 + 300s)) << "the window ends even without its timer";
  bypass.disable();
  EXPECT_FALSE(bypass.active(t0 + 1s));
  const uint64_t second = bypass.enable(t0 + 500s);
  EXPECT_FALSE(bypass.expire(first)) << "the first switch-on's timer leaves the second alone";
  EXPECT_TRUE(bypass.active(t0 + 400s));
  EXPECT_TRUE(bypass.expire(second));
  EXPECT_FALSE(bypass.active(t0 + 400s));
  EXPECT_FALSE(bypass.expire(second)) << "an expired window is not expired twice";
}

TEST(PermissionBypass, TheWindowIsASettingOfAtMostFiveMinutes) {
  const struct {
    const char* value;
    int64_t secs;
  } cases[] = {{nullptr, 300}, {"2", 2}, {"300", 300}, {"301", 300}, {"0", 300}, {"x", 300}};
  for (const auto& c : cases) {
    MapEnv env;
    if (c.value) env = MapEnv{{"SIVO_PERMISSION_BYPASS_SECS", c.value}};
    EXPECT_EQ(permission_bypass_window(env).count(), c.secs) << (c.value ? c.value : "unset");
  }
}

TEST(OperatorLaneReload, AnExternalLaneOrAStateWithoutLanesIsLeftAlone) {
  server::AppState state{server::AppStateInit{}};
  EXPECT_EQ(reload_operator_lane_after_model_change(state.lanes.get(),
                                                    MapEnv{{"SIVO_OPERATOR_LANE_EXTERNAL", " TRUE "}}),
            "operator lane is externally managed (SIVO_OPERATOR_LANE_EXTERNAL=1); not reloading");
  EXPECT_EQ(reload_operator_lane_after_model_change(state.lanes.get(), MapEnv{}), "app state unavailable");
}

}  // namespace
}  // namespace sivo::operator_

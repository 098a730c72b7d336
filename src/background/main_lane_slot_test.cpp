#include "background/main_lane_slot.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "core/time.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "operator/model/operator_model_activity.h"
#include "operator/model/operator_state.h"

namespace sivo::background {
namespace {

// The operator's model calls in flight are what the background tasks weigh against the main
// lane's slots: each call held open takes one, and closing it frees it again.
TEST(NodeMainLaneSlot, OperatorCallsInFlightTakeTheMainLaneSlots) {
  sivo::testing::TempDir dir;
  auto opened = db::Database::open((dir.path() / "sivora.db").string());
  ASSERT_TRUE(opened.has_value());
  const std::shared_ptr<db::Database> database = *opened;
  auto state = server::build_app_state(server::AppStateInit{.database = database});
  operator_::OperatorModelActivity& activity = operator_::operator_state(*state).activity;
  const SystemClock clock;

  ASSERT_TRUE(db::upsert_setting(*database, nullptr, kOwnerAccountId, "chat_slots_effective", "2"));
  EXPECT_TRUE(node_main_lane_slot_free(*state));
  {
    operator_::OperatorModelCallMark first(activity, clock);
    EXPECT_TRUE(node_main_lane_slot_free(*state)) << "one of two slots in use";
    operator_::OperatorModelCallMark second(activity, clock);
    EXPECT_FALSE(node_main_lane_slot_free(*state)) << "both slots in use";
    ASSERT_TRUE(db::upsert_setting(*database, nullptr, kOwnerAccountId, "chat_slots_effective", "3"));
    EXPECT_TRUE(node_main_lane_slot_free(*state));
    ASSERT_TRUE(db::upsert_setting(*database, nullptr, kOwnerAccountId, "chat_slots_effective", "0"));
    EXPECT_FALSE(node_main_lane_slot_free(*state)) << "0 counts as one slot";
  }
  EXPECT_TRUE(node_main_lane_slot_free(*state)) << "the calls ended";
}

}  // namespace
}  // namespace sivo::background

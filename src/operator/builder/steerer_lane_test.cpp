// The build steerer's lane reads the helper-trial verdict on its work from the node's one copy of
// the ledger, as the last refresh left it: a verdict stored but not yet refreshed into the copy
// does not count, and one the copy holds keeps the steerer unasked.
#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "db/settings_store.h"
#include "db/stores/helper_trial_ledger.h"
#include "operator/builder/agentic_review_lane.h"
#include "operator/model/operator_state.h"
#include "server/app_state.h"

namespace sivo::operator_::builder {
namespace {

TEST(SteererLane, TheVerdictComesFromTheNodesCopyOfTheLedger) {
  sivo::testing::TempDir dir;
  server::AppStateInit init;
  init.database = *db::Database::open((dir.path() / "s.db").string());
  server::AppState state{std::move(init)};
  const std::string ledger =
      R"({"schema_version":1,"entries":[{"helper":"agentic","work_class":"operator_steer",)"
      R"("verdict":"does_not_earn_its_place","reason":"whole-task success 3 against 3 of 5 at a matched budget",)"
      R"("trial":{"held_out_set_id":"set-a"},"recorded_at":1}],"pilots":[]})";
  ASSERT_TRUE(db::upsert_setting(*state.database, nullptr, 1, db::kHelperTrialLedgerKey, ledger));

  const auto lane = node_steerer_lane(node_reach(state), {});
  EXPECT_EQ(lane->measured_note(), std::nullopt) << "the copy was never refreshed";

  operator_state(state).helper_ledger.refresh(*state.database, nullptr, 100);
  EXPECT_EQ(lane->measured_note(),
            "\tmeasured set-a: whole-task success 3 against 3 of 5 at a matched budget");

  ASSERT_TRUE(db::upsert_setting(*state.database, nullptr, 1, db::kHelperTrialLedgerKey,
                                 R"({"schema_version":1,"entries":[],"pilots":[]})"));
  EXPECT_TRUE(lane->measured_note().has_value()) << "the copy stands until the next refresh";
}

}  // namespace
}  // namespace sivo::operator_::builder

#include "chat/state/main_agent_model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/state/chat_lane_slots.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"

namespace sivo::chat {
namespace {

class MainAgentModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::Database::open((dir_.path() / "sivo.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = *db;
  }
  void store_agents(const nlohmann::json& agents, int64_t account = 1) {
    ASSERT_TRUE(db::upsert_setting(*db_, nullptr, account, "agents", agents.dump()).has_value());
  }
  void main_agent_online(const std::string& model, int64_t account = 1) {
    store_agents(nlohmann::json::array({{{"id", "operator"}, {"online_model", "acme/other"}},
                                        {{"id", "sivo"}, {"online_model", model}}}),
                 account);
  }

  testing::TempDir dir_;
  std::shared_ptr<db::Database> db_;
};

TEST_F(MainAgentModelTest, TheMainAgentsOnlineModelDecidesWhetherChatIsAnsweredInTheCloud) {
  EXPECT_FALSE(chat_answered_in_cloud(*db_, 1)) << "no agents stored";
  store_agents(nlohmann::json::array({{{"id", "operator"}, {"online_model", "acme/m1"}}}));
  EXPECT_FALSE(chat_answered_in_cloud(*db_, 1)) << "only another agent names a cloud model";

  const std::vector<std::pair<std::string, bool>> cases = {
      {"acme/m1", true}, {"  acme:m1 ", true}, {"", false},     {"   ", false},
      {"none", false},   {" local ", false},   {"off", false},  {"disabled", false},
  };
  for (const auto& [model, cloud] : cases) {
    main_agent_online(model);
    EXPECT_EQ(chat_answered_in_cloud(*db_, 1), cloud) << "online_model \"" << model << "\"";
  }
  main_agent_online("acme/m1", 2);
  main_agent_online("local", 1);
  EXPECT_TRUE(chat_answered_in_cloud(*db_, 2)) << "each account's own agent list";
  EXPECT_FALSE(chat_answered_in_cloud(*db_, 1));
}

// The plan reads the main agent itself on every call: a caller that knows nothing of the cloud
// (most of them) no longer turns the decision slot back to a pinned one.
TEST_F(MainAgentModelTest, TheSlotPlanReadsTheCloudAnswerOnEveryCall) {
  server::AppStateInit init;
  init.database = db_;
  init.lanes = std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = 18080, .operator_lane = 18080});
  server::AppState state(std::move(init));
  ASSERT_TRUE(db::upsert_setting(*db_, nullptr, 1, "chat_slots_effective", "4").has_value());

  EXPECT_EQ(plan_chat_slots(state), 4u);
  const auto& plan = chat_lane_slots(state)->plan;
  EXPECT_EQ(plan.decision_slot_id(), 3u) << "a local chat pins decisions to the last slot";
  EXPECT_TRUE(plan.decisions_on_chat_lane());

  main_agent_online("acme/m1");
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(plan_chat_slots(state), 4u);
    EXPECT_EQ(plan.decision_slot_id(), lanes::kNoDecisionSlot) << "call " << call;
    EXPECT_TRUE(plan.decisions_on_chat_lane()) << "call " << call;
  }

  main_agent_online("off");
  EXPECT_EQ(plan_chat_slots(state), 4u);
  EXPECT_EQ(plan.decision_slot_id(), 3u);
}

}  // namespace
}  // namespace sivo::chat

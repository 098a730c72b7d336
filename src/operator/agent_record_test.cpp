#include "operator/agent_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/model_ref.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

class AgentRecordTest : public db::testing::FreshDbTest {
 protected:
  void set_active_model(const std::string& model) {
    ASSERT_TRUE(db::upsert_setting(*db_, nullptr, kOwnerAccountId, "active_model", model));
  }

  ManualClock clock_;
};

TEST(AgentRecord, ModelsUnusableForChat) {
  struct Case {
    const char* model;
    bool unusable;
  };
  const Case cases[] = {
      {"", true},
      {"  ", true},
      {" LOCAL ", true},
      {"sdxl-turbo", true},
      {"FLUX.1-dev", true},
      {"swan-7b", true},
      {"ltx-video", true},
      {"stable-diffusion-3", true},
      {"my-image-gen", true},
      {"qwen3.5:9b", false},
      {"local-llama", false},
  };
  for (const auto& c : cases) EXPECT_EQ(model_unusable_for_chat(c.model), c.unusable) << c.model;
}

TEST_F(AgentRecordTest, DefaultAgentsReceiveAChatModel) {
  set_active_model("sdxl-base-1.0");
  auto agents = default_agents(clock_);
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_TRUE(normalise_agent_models(*db_, nullptr, agents));
  EXPECT_EQ(agents[0].model, kDefaultAgentModel);
  EXPECT_EQ(agents[1].model, kDefaultAgentModel);

  set_active_model("qwen3.5:9b");
  agents = default_agents(clock_);
  EXPECT_TRUE(normalise_agent_models(*db_, nullptr, agents));
  EXPECT_EQ(agents[0].model, "qwen3.5:9b");
  EXPECT_FALSE(normalise_agent_models(*db_, nullptr, agents));  // nothing left to repair
}

TEST_F(AgentRecordTest, OnlyBuiltInAgentsAreRepaired) {
  Agent mine;
  mine.id = "writer";
  mine.model = "local";
  mine.gpu = "0";
  std::vector<Agent> agents = {mine};
  EXPECT_FALSE(normalise_agent_models(*db_, nullptr, agents));
  EXPECT_EQ(agents[0].model, "local");

  agents[0].gpu = " \t ";
  EXPECT_TRUE(normalise_agent_models(*db_, nullptr, agents));
  EXPECT_EQ(agents[0].gpu, "all");
  EXPECT_EQ(agents[0].model, "local");

  std::vector<Agent> none;
  EXPECT_FALSE(normalise_agent_models(*db_, nullptr, none));
}

TEST_F(AgentRecordTest, WrittenForm) {
  const auto agents = default_agents(clock_);
  const json first = json::parse(write_agent(agents[0]).dump());
  EXPECT_EQ(first.size(), 26u);
  EXPECT_EQ(first["created_at"], 1704067200u);  // the manual clock's start
  EXPECT_TRUE(first["parent_id"].is_null());
  EXPECT_TRUE(first["context_window_override"].is_null());
  EXPECT_EQ(first["allowed_tools"], json::array());
  EXPECT_EQ(first["heartbeat_interval_sec"], 3600);

  const auto text = agents_to_json(agents);
  ASSERT_TRUE(text);
  // Members keep the record's order, not the alphabetical one.
  EXPECT_TRUE(text->starts_with(R"([{"id":"sivo","name":"Sivo","role":"ceo","model":"local","gpu":"all",)"));
  EXPECT_NE(text->find(R"("created_at":1704067200},{"id":"operator")"), std::string::npos);
  const json parsed = json::parse(*text);
  EXPECT_EQ(parsed[1]["parent_id"], "sivo");
  EXPECT_EQ(parsed[1]["allowed_tools"], json({"bash", "read_file", "write_file", "edit_file", "web_search"}));
  EXPECT_EQ(parsed[1]["timeout_sec"], 1200);
  EXPECT_EQ(*agents_to_json({}), "[]");

  ManualClock before_epoch(std::chrono::system_clock::time_point(std::chrono::seconds(-50)));
  EXPECT_EQ(default_agents(before_epoch)[0].created_at, 0u);
}

TEST(AgentRecord, ContextSettings) {
  Agent agent;
  agent.context_mode = "  ";
  agent.context_window_override = 8192;
  const auto blank = agent_context_settings(agent);
  EXPECT_EQ(blank.context_mode, "max");
  EXPECT_EQ(blank.context_window_override, 8192u);
  agent.context_mode = "auto";
  EXPECT_EQ(agent_context_settings(agent).context_mode, "auto");
}

}  // namespace
}  // namespace sivo::operator_

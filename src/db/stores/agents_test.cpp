#include "db/stores/agents.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::db {
namespace {

using nlohmann::json;

json agent(const std::string& id) {
  return {{"id", id},
          {"name", id},
          {"role", "worker"},
          {"model", "m.gguf"},
          {"status", "idle"},
          {"icon", ""},
          {"description", ""},
          {"timeout_sec", 60},
          {"interrupt_grace_sec", 5},
          {"heartbeat_interval_sec", 0},
          {"heartbeat_enabled", false},
          {"can_create_agents", false},
          {"can_assign_tasks", false},
          {"allowed_tools", json::array()},
          {"instructions", ""},
          {"heartbeat_instructions", ""},
          {"skills", json::array()},
          {"total_runs", 0},
          {"total_tokens", 0},
          {"total_cost_usd", 0.0},
          {"created_at", 1}};
}

TEST(StoredAgents, ABadRecordIsSkippedNeverTheWholeList) {
  json bad = agent("broken");
  bad["timeout_sec"] = "soon";
  const std::string text = json::array({agent("a"), bad, agent("c"), 7}).dump();
  EXPECT_FALSE(parse_agent_list(text)) << "a save still refuses the list";
  const auto read = read_stored_agents(text);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->agents.size(), 2u);
  EXPECT_EQ(read->agents[0].id, "a");
  EXPECT_EQ(read->agents[1].id, "c");
  EXPECT_EQ(read->skipped, 2u);
  EXPECT_EQ(read->agents[0].gpu, "all") << "defaults still fill missing fields";

  EXPECT_FALSE(read_stored_agents("{\"not\":\"a list\"}"));
  EXPECT_FALSE(read_stored_agents("nonsense"));
  // What is written reads back whole.
  const auto written = agents_to_json(read->agents);
  ASSERT_TRUE(written);
  EXPECT_EQ(parse_agent_list(*written)->size(), 2u);
}

}  // namespace
}  // namespace sivo::db

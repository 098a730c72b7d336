#include "db/stores/agents.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/testing/agent_records.h"

namespace sivo::db {
namespace {

using nlohmann::json;

json agent(const std::string& id) { return testing::full_agent_record(id, id); }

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

namespace sivo::db {
namespace {

TEST(AgentChanges, CreationAppliesItsDefaultsAndRefusesTakenUnsafeOrUnpermittedIds) {
  std::vector<Agent> agents;
  const AgentChange made = create_agent_from_json(agents, json{{"name", "Code Helper"}}, 1700);
  ASSERT_TRUE(made.agent) << made.error;
  EXPECT_EQ(made.agent->id, "code-helper");
  EXPECT_EQ(made.agent->role, "engineer");
  EXPECT_EQ(made.agent->icon, "code");
  EXPECT_EQ(made.agent->parent_id, std::optional<std::string>("sivo"));
  EXPECT_EQ(made.agent->timeout_sec, 600u);
  EXPECT_EQ(made.agent->interrupt_grace_sec, 15u);
  EXPECT_EQ(made.agent->gpu, "all");
  EXPECT_EQ(made.agent->status, "idle");
  EXPECT_EQ(made.agent->created_at, 1700u);
  EXPECT_EQ(made.agent->instructions, "You are the Code Helper agent at Sivo. . Keep work moving. If stuck, escalate.");
  ASSERT_EQ(agents.size(), 1u);
  // An empty icon or instructions text takes the default as an absent one does.
  std::vector<Agent> blank_ones;
  const AgentChange blank = create_agent_from_json(
      blank_ones,
      json{{"name", "Finder"}, {"role", "researcher"}, {"icon", ""}, {"instructions", ""}, {"description", "Looks"}},
      1700);
  ASSERT_TRUE(blank.agent) << blank.error;
  EXPECT_EQ(blank.agent->icon, "search");
  EXPECT_EQ(blank.agent->instructions, "You are the Finder agent at Sivo. Looks. Keep work moving. If stuck, escalate.");

  struct Refused {
    json body;
    std::string error;
  };
  const Refused refusals[] = {
      {json{{"role", "qa"}}, "name required"},
      {json{{"name", ""}}, "name required"},
      {json{{"name", "Code Helper"}}, "agent already exists"},
      {json{{"name", "x"}, {"id", "../etc"}}, "invalid agent id"},
      {json{{"name", "x"}, {"id", "a/b"}}, "invalid agent id"},
      {json{{"name", "x"}, {"id", ".."}}, "invalid agent id"},
      {json{{"name", "x"}, {"id", std::string("a\0b", 3)}}, "invalid agent id"},
      {json{{"name", "x"}, {"id", "a\\b"}}, "invalid agent id"},
      {json{{"name", "Child"}, {"parent_id", "code-helper"}},
       "parent agent 'code-helper' does not have can_create_agents permission"},
  };
  for (const auto& r : refusals) {
    const AgentChange refused = create_agent_from_json(agents, r.body, 1800);
    EXPECT_FALSE(refused.agent) << r.body;
    EXPECT_EQ(refused.error.value("error", ""), r.error) << r.body;
  }
  EXPECT_EQ(agents.size(), 1u) << "nothing refused was added";
}

TEST(AgentChanges, AnUpdateAppliesOnlyKeysOfTheRightType) {
  std::vector<Agent> agents;
  ASSERT_TRUE(create_agent_from_json(agents, json{{"name", "Writer"}, {"context_window_override", 4096}}, 1).agent);
  const AgentChange changed = apply_agent_update(agents, "writer",
                                                 json{{"description", "writes notes"},
                                                      {"timeout_sec", 30},
                                                      {"interrupt_grace_sec", -1},
                                                      {"can_assign_tasks", "yes"},
                                                      {"heartbeat_enabled", true},
                                                      {"gpu", "  "},
                                                      {"context_window_override", "big"},
                                                      {"allowed_tools", json::array({"read_file", 3, "list_files"})},
                                                      {"id", "renamed"}});
  ASSERT_TRUE(changed.agent) << changed.error;
  const Agent& a = *changed.agent;
  EXPECT_EQ(a.id, "writer");
  EXPECT_EQ(a.description, "writes notes");
  EXPECT_EQ(a.timeout_sec, 30u);
  EXPECT_EQ(a.interrupt_grace_sec, 15u) << "a negative count is not applied";
  EXPECT_FALSE(a.can_assign_tasks) << "a text is no boolean";
  EXPECT_TRUE(a.heartbeat_enabled);
  EXPECT_EQ(a.gpu, "all");
  EXPECT_EQ(a.context_window_override, std::nullopt);
  EXPECT_EQ(a.allowed_tools, (std::vector<std::string>{"read_file", "list_files"}));
  EXPECT_EQ(agents[0].description, "writes notes") << "the list holds the change";
  const AgentChange missing = apply_agent_update(agents, "Writer", json{{"name", "x"}});
  EXPECT_FALSE(missing.agent);
  EXPECT_EQ(missing.error, (json{{"error", "agent not found"}, {"id", "Writer"}}));
}

// A removal lifts the removed agent's children to its own parent; each row lists the agents as
// (id, parent) before and after, and the answer.
TEST(AgentChanges, ARemovalLiftsTheChildrenToTheRemovedAgentsParent) {
  using Family = std::vector<std::pair<std::string, std::optional<std::string>>>;
  const json gone_b{{"deleted", true}, {"id", "b"}, {"ok", true}};
  const json gone_a{{"deleted", true}, {"id", "a"}, {"ok", true}};
  struct Row {
    const char* what;
    Family before;
    const char* id;
    Family after;
    json answer;
  };
  const std::vector<Row> rows{
      {"a middle agent: its children move up to its parent",
       {{"a", std::nullopt}, {"b", "a"}, {"c", "b"}, {"d", "b"}, {"e", "a"}},
       "b",
       {{"a", std::nullopt}, {"c", "a"}, {"d", "a"}, {"e", "a"}},
       gone_b},
      {"a top-level agent: its children become top-level",
       {{"a", std::nullopt}, {"b", "a"}, {"c", "b"}},
       "a",
       {{"b", std::nullopt}, {"c", "b"}},
       gone_a},
      {"every agent of the id goes, the first one's parent is taken",
       {{"x", std::nullopt}, {"b", "x"}, {"b", std::nullopt}, {"c", "b"}},
       "b",
       {{"x", std::nullopt}, {"c", "x"}},
       gone_b},
      {"no such id: nothing changes, an orphan that names it included",
       {{"a", std::nullopt}, {"c", "b"}},
       "b",
       {{"a", std::nullopt}, {"c", "b"}},
       json{{"error", "agent not found"}, {"id", "b"}}},
      {"letter case counts",
       {{"a", std::nullopt}, {"b", "a"}},
       "B",
       {{"a", std::nullopt}, {"b", "a"}},
       json{{"error", "agent not found"}, {"id", "B"}}},
  };
  for (const Row& row : rows) {
    std::vector<Agent> agents;
    for (const auto& [id, parent] : row.before) {
      Agent a;
      a.id = id;
      a.parent_id = parent;
      agents.push_back(a);
    }
    bool removed = false;
    EXPECT_EQ(remove_agent(agents, row.id, removed), row.answer) << row.what;
    EXPECT_EQ(removed, row.answer.contains("deleted")) << row.what;
    Family after;
    for (const Agent& a : agents) after.emplace_back(a.id, a.parent_id);
    EXPECT_EQ(after, row.after) << row.what;
  }
}

}  // namespace
}  // namespace sivo::db

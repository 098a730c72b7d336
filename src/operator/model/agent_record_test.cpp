#include "operator/model/agent_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/model_ref.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"
#include "operator/testing/case_rows.h"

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
  const testing::Row<const char*, bool> cases[] = {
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
  testing::expect_rows(cases, [](const char* model) { return model_unusable_for_chat(model); });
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

TEST_F(AgentRecordTest, DefaultAgentsCarryEveryMember) {
  const json common = {{"online_model", ""},   {"context_mode", "max"}, {"context_window_override", nullptr},
                       {"total_runs", 0},      {"total_tokens", 0},     {"total_cost_usd", 0.0},
                       {"created_at", 1704067200u}};
  json sivo = {
      {"id", "sivo"},
      {"name", "Sivo"},
      {"role", "ceo"},
      {"model", "local"},
      {"gpu", "all"},
      {"status", "running"},
      {"parent_id", nullptr},
      {"icon", "briefcase"},
      {"description", "CEO agent — coordinates all other agents, delegates tasks, manages priorities."},
      {"timeout_sec", 0},
      {"interrupt_grace_sec", 15},
      {"heartbeat_interval_sec", 3600},
      {"heartbeat_enabled", true},
      {"can_create_agents", true},
      {"can_assign_tasks", true},
      {"allowed_tools", json::array()},
      {"instructions",
       "You are Sivo, the CEO agent. You coordinate all work. Delegate tasks to specialized agents. If no agent "
       "exists for a task, create one. Keep work moving. If stuck, try a different approach."},
      {"heartbeat_instructions", "Check inbox, review pending tasks, check agent statuses, report summary."},
      {"skills", {"coordinate", "delegate", "plan", "chat"}}};
  json op = {{"id", "operator"},
             {"name", "Operator"},
             {"role", "engineer"},
             {"model", "local"},
             {"gpu", "all"},
             {"status", "idle"},
             {"parent_id", "sivo"},
             {"icon", "terminal"},
             {"description", "System operator — executes shell commands, edits files, manages infrastructure."},
             {"timeout_sec", 1200},
             {"interrupt_grace_sec", 15},
             {"heartbeat_interval_sec", 0},
             {"heartbeat_enabled", false},
             {"can_create_agents", false},
             {"can_assign_tasks", false},
             {"allowed_tools", {"bash", "read_file", "write_file", "edit_file", "web_search"}},
             {"instructions",
              "You are the Operator agent. Execute system tasks: run commands, edit files, debug issues, manage "
              "infrastructure. Report results clearly."},
             {"heartbeat_instructions", ""},
             {"skills", {"bash", "file_ops", "web_search"}}};
  sivo.update(common);
  op.update(common);
  const auto agents = default_agents(clock_);
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(json::parse(write_agent(agents[0]).dump()), sivo);
  EXPECT_EQ(json::parse(write_agent(agents[1]).dump()), op);

  // A name a user typed with broken UTF-8 is stored with the replacement character, not refused.
  Agent odd = agents[0];
  odd.name = "bad\xff";
  const auto text = agents_to_json({odd});
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"name\":\"bad\xef\xbf\xbd\""), std::string::npos) << *text;
}

TEST_F(AgentRecordTest, LoadingStoresTheBuiltInsOnceAndNeverDropsARecord) {
  auto stored = [&] { return db::get_setting(*db_, nullptr, kOwnerAccountId, "agents"); };
  // First use: the two built-ins, with a chat model, stored.
  const auto first = load_agents(*db_, nullptr, clock_);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].model, kDefaultAgentModel);
  ASSERT_TRUE(stored());
  EXPECT_EQ(*stored(), *agents_to_json(first));

  // A record that does not read is skipped in use, and the list with it is not written over, even
  // when another record needs a repair.
  json list = json::parse(*stored());
  list[0]["model"] = "local";
  list.push_back(json{{"id", "broken"}});
  const std::string with_bad = list.dump();
  ASSERT_TRUE(db::upsert_setting(*db_, nullptr, kOwnerAccountId, "agents", with_bad));
  const auto read = load_agents(*db_, nullptr, clock_);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].model, kDefaultAgentModel) << "repaired for use";
  EXPECT_EQ(*stored(), with_bad) << "the record that did not read is still stored";

  // A value that is no list at all is left as it is; the built-ins answer in its place.
  ASSERT_TRUE(db::upsert_setting(*db_, nullptr, kOwnerAccountId, "agents", "{not a list"));
  EXPECT_EQ(load_agents(*db_, nullptr, clock_).size(), 2u);
  EXPECT_EQ(*stored(), "{not a list");
}

TEST_F(AgentRecordTest, WorkerSlotsReadTheOperatorsOnlineModelAndTheLanesSetting) {
  EXPECT_EQ(node_operator_worker_slots(*db_, 1), 1u) << "the built-in operator has no online model";
  auto agents = load_agents(*db_, nullptr, clock_);
  agents[1].online_model = "provider/some-model";
  ASSERT_TRUE(db::upsert_setting(*db_, nullptr, kOwnerAccountId, "agents", *agents_to_json(agents)));
  EXPECT_EQ(node_operator_worker_slots(*db_, 1), 3u);
  ASSERT_TRUE(db::upsert_setting(*db_, nullptr, kOwnerAccountId, "operator_lanes", "2"));
  EXPECT_EQ(node_operator_worker_slots(*db_, 1), 2u);
}

// Only the exact word "running" lists an agent; the list keeps the agents' order and their four
// fields, whatever else the record holds.
TEST(AgentRecord, RunningEntriesListOnlyAgentsWhoseStatusIsExactlyRunning) {
  const auto agent = [](std::string id, std::string status) {
    Agent a;
    a.id = id;
    a.name = "name-" + id;
    a.role = "role-" + id;
    a.model = "some-model";
    a.status = std::move(status);
    return a;
  };
  const std::vector<Agent> agents = {agent("a", "running"),  agent("b", "Running"), agent("c", "idle"),
                                     agent("d", " running"), agent("e", "running"), agent("f", "")};
  const std::vector<json> listed = running_agent_entries(agents);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (json{{"id", "a"}, {"name", "name-a"}, {"role", "role-a"}, {"status", "running"}}));
  EXPECT_EQ(listed[1], (json{{"id", "e"}, {"name", "name-e"}, {"role", "role-e"}, {"status", "running"}}));
  EXPECT_TRUE(running_agent_entries({agent("x", "RUNNING"), agent("y", "done")}).empty());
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

// The 21 fields a stored agent must carry, as an object; tests add or change members.
json required_agent_fields(const std::string& id) {
  return json{{"id", id},
              {"name", "N"},
              {"role", "engineer"},
              {"model", "m"},
              {"status", "idle"},
              {"icon", "terminal"},
              {"description", "d"},
              {"timeout_sec", 30},
              {"interrupt_grace_sec", 5},
              {"heartbeat_interval_sec", 0},
              {"heartbeat_enabled", false},
              {"can_create_agents", false},
              {"can_assign_tasks", true},
              {"allowed_tools", json::array({"bash"})},
              {"instructions", "i"},
              {"heartbeat_instructions", "h"},
              {"skills", json::array()},
              {"total_runs", 2},
              {"total_tokens", 18446744073709551615ull},
              {"total_cost_usd", 3},
              {"created_at", 1700000000}};
}

TEST(AgentListReading, RequiredFieldsDefaultsAndRoundTrip) {
  auto read = agent_list_from_value(json::array({required_agent_fields("a")}));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_EQ(read->size(), 1u);
  const Agent& agent = read->front();
  EXPECT_EQ(agent.gpu, "all");
  EXPECT_EQ(agent.online_model, "");
  EXPECT_EQ(agent.context_mode, "max");
  EXPECT_FALSE(agent.parent_id.has_value());
  EXPECT_FALSE(agent.context_window_override.has_value());
  EXPECT_DOUBLE_EQ(agent.total_cost_usd, 3.0);
  EXPECT_EQ(agent.total_tokens, 18446744073709551615ull);

  // Written and read back: an absent parent is written as null and read as absent again.
  const std::string text = agents_to_json(*read).value();
  EXPECT_NE(text.find("\"parent_id\":null"), std::string::npos);
  auto again = parse_agent_list("  " + text + "\n");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_FALSE(again->front().parent_id.has_value());
  EXPECT_EQ(write_agent(again->front()), write_agent(agent));

  // The same agent as 26 values in field order.
  const nlohmann::ordered_json object = write_agent(agent);
  json positional = json::array();
  for (const auto& item : object.items()) positional.push_back(json::parse(item.value().dump()));
  auto by_position = agent_list_from_value(json::array({positional}));
  ASSERT_TRUE(by_position.has_value()) << by_position.error().message;
  EXPECT_EQ(write_agent(by_position->front()), object);
  positional.erase(positional.end() - 1);
  EXPECT_FALSE(agent_list_from_value(json::array({positional})).has_value());
}

TEST(AgentListReading, TypeRulesFailTheWholeList) {
  struct Case {
    const char* key;
    json value;
    bool reads;
  };
  const Case cases[] = {
      {"timeout_sec", 30.0, false},
      {"timeout_sec", -1, false},
      {"timeout_sec", 4294967296ull, false},
      {"timeout_sec", 4294967295ull, true},
      {"total_tokens", -5, false},
      {"total_cost_usd", 0.25, true},
      {"total_cost_usd", "1", false},
      {"gpu", nullptr, false},
      {"gpu", "0,1", true},
      {"online_model", nullptr, false},
      {"context_mode", nullptr, false},
      {"parent_id", nullptr, true},
      {"parent_id", 4, false},
      {"context_window_override", 8192, true},
      {"context_window_override", nullptr, true},
      {"context_window_override", -1, false},
      {"allowed_tools", json::array({"bash", 3}), false},
      {"heartbeat_enabled", 1, false},
      {"cloud_model", json::object(), true},  // an unknown key is skipped, whatever its value
  };
  for (const auto& c : cases) {
    json agent = required_agent_fields("b");
    agent[c.key] = c.value;
    const json list = json::array({required_agent_fields("a"), agent, required_agent_fields("c")});
    auto read = agent_list_from_value(list);
    EXPECT_EQ(read.has_value(), c.reads) << c.key << " = " << c.value.dump();
    auto from_text = parse_agent_list(list.dump());
    EXPECT_EQ(from_text.has_value(), c.reads) << c.key << " = " << c.value.dump();
    if (read) {
      EXPECT_EQ(read->size(), 3u);
    }
  }

  json missing = required_agent_fields("b");
  missing.erase("created_at");
  EXPECT_FALSE(agent_list_from_value(json::array({required_agent_fields("a"), missing})).has_value());
  EXPECT_FALSE(agent_list_from_value(json::object()).has_value());
  EXPECT_FALSE(agent_list_from_value(json::array({"not an agent"})).has_value());
}

TEST(AgentListReading, TextFormRefusesDuplicatesAndTrailingText) {
  const std::string one = required_agent_fields("a").dump();
  const std::string twice_named = one.substr(0, one.size() - 1) + ",\"name\":\"again\"}";
  const std::string twice_unknown = one.substr(0, one.size() - 1) + ",\"x\":1,\"x\":2}";
  const struct {
    std::string text;
    bool reads;
  } cases[] = {
      {"[" + one + "]", true},
      {"[]", true},
      {" [ ] ", true},
      {"[" + twice_named + "]", false},
      {"[" + twice_unknown + "]", true},
      {"[" + one + "] []", false},
      {"[" + one + "", false},
      {"{}", false},
      {"", false},
      {std::string("[]\0", 3), false},
      {std::string(200, '[') + std::string(200, ']'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_agent_list(c.text).has_value(), c.reads) << c.text.substr(0, 80);
  }
  // A duplicate inside a nested member of an agent is not a field named twice.
  json nested = required_agent_fields("a");
  nested["extra"] = json::object();
  std::string with_nested = nested.dump();
  const auto at = with_nested.find("\"extra\":{}");
  with_nested.replace(at, 10, "\"extra\":{\"id\":1,\"id\":2}");
  EXPECT_TRUE(parse_agent_list("[" + with_nested + "]").has_value());
}

TEST(AgentListReading, MirrorCheck) {
  struct Case {
    const char* key;
    json value;
    bool mirrors;
    bool refusal_line;
  };
  const Case cases[] = {
      {"agents", json::array(), true, false},
      {"agents", "[]", true, false},
      {"agents", json::array({required_agent_fields("a")}), true, false},
      {"agents", json::object(), false, true},
      {"agents", "not json", false, true},
      {"agents", nullptr, false, true},
      {"agents", json::array({json::object()}), false, true},
      {"theme", json::object(), true, false},
      {"jwt_secret", "x", false, false},
      {"token_version", 3, false, false},
      {"username", "mallory", false, false},
      {"local_password_hash", "h", false, false},
  };
  for (const auto& c : cases) {
    log::Capture capture(/*quiet=*/true);
    EXPECT_EQ(may_mirror_setting(c.key, c.value), c.mirrors) << c.key << " " << c.value.dump();
    EXPECT_EQ(
        capture.contains(log::Stream::err,
                         "[settings] refusing to mirror malformed agents setting into runtime agents row"),
        c.refusal_line)
        << c.key << " " << c.value.dump();
  }
}

}  // namespace
}  // namespace sivo::operator_

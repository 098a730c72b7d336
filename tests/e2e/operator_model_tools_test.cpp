// The operator's model and provider tools against the routes of the built binary: each call
// carries the bearer of the account it works for, the provider it saves is that account's, the
// key is stored sealed and shows in no answer, and a call without a bearer is refused.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "node_harness.h"
#include "operator/tools/model_tools.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kModelToolsKey = "sk-tool-e2e-Hx71Kp20Qw93Ld45";

// Every stored `model_providers` value, read from the node's database.
std::string modeltools_stored_providers(const fs::path& db_file) {
  sqlite3* db = nullptr;
  std::string all;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = 'model_providers'", -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) all += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return all;
}

std::vector<std::string> modeltools_ids(const std::string& listing) {
  std::vector<std::string> ids;
  const json parsed = json::parse(listing, nullptr, false);
  if (!parsed.is_object()) return ids;
  for (const auto& p : parsed.value("providers", json::array())) {
    if (p.contains("id") && p["id"].is_string()) ids.push_back(p["id"]);
  }
  return ids;
}

TEST(OperatorModelTools, ProviderToolsOnTheNodesOwnRoutes) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, free_port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  ASSERT_FALSE(tokens.guest.empty());

  HttpClient http;
  const operator_::LocalApi owner{http, port, "Bearer " + tokens.owner};
  const operator_::LocalApi guest{http, port, "Bearer " + tokens.guest};
  auto run = [](const operator_::LocalApi& api, const std::string& tool, json args = json::object()) {
    return operator_::run_model_tool(api, tool, args, {});
  };

  EXPECT_EQ(run(owner, "provider_add",
                {{"id", "tool-cloud"},
                 {"api_key", kModelToolsKey},
                 {"api_url", "http://127.0.0.1:9/v1"},
                 {"name", "Tool Cloud"}}),
            "provider_add: saved provider tool-cloud; has_key=true; api_key=****");
  const std::string listed = run(owner, "provider_list");
  const json listing = json::parse(listed);
  bool found = false;
  for (const auto& p : listing["providers"]) {
    if (p["id"] != "tool-cloud") continue;
    found = true;
    EXPECT_EQ(p, json({{"id", "tool-cloud"},
                       {"name", "Tool Cloud"},
                       {"type", "openai-compat"},
                       {"enabled", true},
                       {"has_key", true}}));
  }
  EXPECT_TRUE(found) << listed;
  EXPECT_EQ(listed.find(kModelToolsKey), std::string::npos);
  const std::string stored = modeltools_stored_providers(data / "sivora.db");
  EXPECT_NE(stored.find("tool-cloud"), std::string::npos);
  EXPECT_EQ(stored.find(kModelToolsKey), std::string::npos) << "the key is stored sealed";

  // The guest's bearer reaches the guest's own provider list.
  const auto guest_ids = modeltools_ids(run(guest, "provider_list"));
  EXPECT_EQ(std::count(guest_ids.begin(), guest_ids.end(), "tool-cloud"), 0);

  const json installed = json::parse(run(owner, "model_list"));
  EXPECT_TRUE(installed["models"].is_array()) << installed.dump();
  EXPECT_TRUE(installed.contains("active_model"));

  EXPECT_EQ(run(owner, "provider_remove", {{"id", "tool-cloud"}}),
            "provider_remove: removed provider tool-cloud");
  const auto after = modeltools_ids(run(owner, "provider_list"));
  EXPECT_EQ(std::count(after.begin(), after.end(), "tool-cloud"), 0);

  const operator_::LocalApi anonymous{http, port, ""};
  EXPECT_TRUE(run(anonymous, "provider_list").starts_with("Error listing providers: HTTP 401"))
      << run(anonymous, "provider_list");
  EXPECT_EQ(node.output().find(kModelToolsKey), std::string::npos);
}

// The model tools on the node's own model routes: a switch to both roles asks the switch route once
// per role, chat first, and reports each role's answer on its own line even when the first fails;
// the store search and the download reach their routes and report what the routes said.
TEST(OperatorModelTools, ModelToolsOnTheNodesOwnModelRoutes) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, free_port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  HttpClient http;
  const operator_::LocalApi owner{http, port, "Bearer " + tokens.owner};
  auto run = [&](const std::string& tool, json args) { return operator_::run_model_tool(owner, tool, args, {}); };
  const std::string switched = run("model_switch", {{"model", " nope-model.gguf "}, {"target", "Both "}});
  EXPECT_TRUE(switched.starts_with("model_switch result:\nchat: HTTP 400: ")) << switched;
  EXPECT_NE(switched.find("\noperator: switched to nope-model.gguf (lane reloads/restarts if needed): {"),
            std::string::npos)
      << switched;
  EXPECT_EQ(read_node_column(data / "sivora.db", "SELECT value FROM settings WHERE key = 'operator_model'"),
            std::vector<std::string>{"nope-model.gguf"})
      << "the operator role's switch was saved by the route";
  EXPECT_EQ(run("model_switch", {{"model", "/x"}}), "Error: external model refs must be provider/model");

  const json found = json::parse(run("model_search", {{"query", "qwen"}}), nullptr, false);
  ASSERT_TRUE(found.is_object()) << found;
  EXPECT_EQ(found["query"], "qwen");
  EXPECT_TRUE(found["models"].is_array()) << found;
  EXPECT_EQ(run("model_download", {{"model", " someone/no-such-model "}}),
            "model_download: download started/queued for someone/no-such-model. Check the Models page for "
            "progress.");
  const operator_::LocalApi anonymous{http, port, ""};
  EXPECT_TRUE(operator_::run_model_tool(anonymous, "model_search", {{"query", "qwen"}}, {})
                  .starts_with("Error searching models: HTTP 401"));
}

// The MCP servers of the user's configuration file are named in the chat's system prompt; none is
// started for it.
TEST(OperatorModelTools, ConfiguredMcpServersReachTheSystemPrompt) {
  RecordingStandInProvider provider("Hello.");
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path home = work.path() / "home";
  fs::create_directories(home / ".sivo");
  std::ofstream(home / ".sivo" / "mcp.json")
      << R"({"mcpServers": {"notes-server": {"command": "no-such-mcp-server-program"}}})";

  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, free_port(), {{"HOME", home.string()}}), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string local_key = read_local_key(data);
  auto post = [&](const std::string& path, const json& body) {
    return post_json_with_local_key(port, local_key, path, body.dump());
  };
  auto saved = post_json_with_local_key(port, local_key, "/api/providers",
                                        stand_in_provider_body(provider.port(), "sk-mcp-prompt-e2e"));
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : node.output());
  auto created = post("/api/conversations", json{{"title", "mcp"}});
  ASSERT_TRUE(created && created->status == 200);
  const int64_t cid = json::parse(created->body)["id"].get<int64_t>();
  auto streamed =
      post("/api/chat/stream", json{{"conversation_id", cid},
                                    {"model", "standin/m1"},
                                    {"messages", {{{"role", "user"}, {"content", "Hello there"}}}}});
  ASSERT_TRUE(streamed && streamed->status == 200) << node.output();
  const auto bodies = provider.bodies();
  ASSERT_FALSE(bodies.empty()) << node.output();
  const json request = json::parse(bodies.back(), nullptr, false);
  ASSERT_TRUE(request.is_object() && request["messages"].is_array()) << bodies.back();
  const std::string prompt = request["messages"][0].value("content", "");
  EXPECT_NE(
      prompt.find(
          "reach these connected MCP tool servers, whose tools are available to Operator: notes-server"),
      std::string::npos)
      << prompt;
  EXPECT_EQ(node.output().find("[mcp] starting local server"), std::string::npos);
}

}  // namespace
}  // namespace sivo::e2e

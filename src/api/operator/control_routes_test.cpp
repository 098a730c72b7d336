#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "api/operator/safety_routes.h"
#include "api/operator/session_routes.h"
#include "api/operator/settings_routes.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "db/stores/conversations.h"
#include "db/stores/operator_sessions.h"
#include "db/testing/db_fixtures.h"
#include "lanes/engine_turn_gate.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::operator_routes {
namespace {

using nlohmann::json;

std::vector<std::string> column(db::Database& db, const std::string& sql) {
  std::vector<std::string> out;
  auto reader = db.lock_database_connection();
  auto stmt = db::Statement::prepare(reader.get(), sql);
  if (!stmt) return out;
  for (auto row = stmt->step(); row && *row; row = stmt->step()) out.emplace_back(stmt->column_text(0));
  return out;
}

// Two nodes in one process, neither with a database: the audit route of each shows only the route
// actions that node recorded (its own list), never the other's.
TEST(SecurityAudit, EachNodeShowsOnlyItsOwnRouteEntriesWithoutADatabase) {
  const server::RouteTable table = safety_routes();
  auto route = [&](const char* method, const char* path) {
    for (const auto& r : table)
      if (r.method == method && r.path == path) return r.handler;
    ADD_FAILURE() << method << " " << path << " is not a safety route";
    return table.front().handler;
  };
  auto first = server::testing::make_state(nullptr);
  auto second = server::testing::make_state(nullptr, 18001);
  auto audit_of = [&](server::AppState& state) {
    http::Request request;
    request.method = "GET";
    request.path = "/api/security/audit";
    const http::Response answer =
        sivo::testing::run_awaitable(route("GET", "/api/security/audit")(request, state));
    EXPECT_EQ(answer.status, 200) << answer.body;
    const json body = json::parse(answer.body);
    std::vector<std::string> tools;
    for (const auto& entry : body["entries"]) tools.push_back(entry["tool_name"]);
    return tools;
  };

  http::Request off;
  off.method = "POST";
  off.path = "/api/permissions/bypass";
  off.body = R"({"enabled":false})";
  off.peer.address = "127.0.0.1";  // the owner on the node's own machine
  off.headers.add("x-sivo-local-key", std::string(server::testing::kOwnerTestKey));
  off.headers.add("content-type", "application/json");
  EXPECT_EQ(sivo::testing::run_awaitable(route("POST", "/api/permissions/bypass")(off, *first)).status, 200);
  EXPECT_EQ(audit_of(*first), std::vector<std::string>{"permissions_bypass"});
  EXPECT_EQ(audit_of(*second), std::vector<std::string>{}) << "the other node's entry is not this node's";

  EXPECT_EQ(sivo::testing::run_awaitable(route("POST", "/api/permissions/bypass")(off, *second)).status, 200);
  EXPECT_EQ(audit_of(*second), std::vector<std::string>{"permissions_bypass"});
  EXPECT_EQ(audit_of(*first).size(), 1u);
}

TEST(McpServerView, SecretsInAddressesAndArgumentsAreMaskedAndEnvironmentIsNeverShown) {
  const struct {
    const char* url;
    const char* shown;
  } urls[] = {
      {"https://user:pass@mcp.example/v1?api_key=abc123&page=2#top",
       "https://****@mcp.example/v1?api_key=****&page=2#top"},
      {"http://127.0.0.1:9000/mcp?token=t0k3n", "http://127.0.0.1:9000/mcp?token=****"},
      {"http://127.0.0.1:9000/mcp", "http://127.0.0.1:9000/mcp"},
      {"https://mcp.example/?Signature=xyz&x=1", "https://mcp.example/?Signature=****&x=1"},
  };
  for (const auto& c : urls) EXPECT_EQ(mask_url_secrets(c.url), c.shown) << c.url;

  const std::vector<std::string> args = {"--port",
                                         "8080",
                                         "--api-key",
                                         "s3cretvalue",
                                         "--password=hunter22",
                                         "--verbose",
                                         "sk-abcdefghijklmnop",
                                         "https://u:p@h/x?key=1"};
  const std::vector<std::string> shown = mask_argument_secrets(args);
  const std::vector<std::string> expected = {
      "--port",          "8080",      "--api-key", "****",
      "--password=****", "--verbose", "****",      "https://****@h/x?key=****"};
  EXPECT_EQ(shown, expected);

  tools::McpServer server;
  server.name = "files";
  server.server_type = "stdio";
  server.command = "mcp-files";
  server.args = {"--token", "abcdef123456"};
  server.env = {{"GITHUB_TOKEN", "ghp_secret"}};
  server.headers = {{"Authorization", "Bearer zzz"}};
  const json view = mcp_server_view(server);
  const std::string text = view.dump();
  EXPECT_EQ(text.find("ghp_secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("zzz"), std::string::npos) << text;
  EXPECT_EQ(text.find("abcdef123456"), std::string::npos) << text;
  EXPECT_EQ(view["args"], json::array({"--token", "****"}));
  EXPECT_TRUE(view["url"].is_null());
}

TEST(SettingsChange, RowsSyncLogAndTheProactiveSwitchFollowEachKey) {
  EXPECT_EQ(setting_text(json(true)), "1");
  EXPECT_EQ(setting_text(json(nullptr)), "");
  EXPECT_EQ(setting_text(json(4)), "4");
  EXPECT_EQ(setting_text(json::array({1})), "[1]");

  db::testing::TwoAccountDb accounts;
  db::Database& db = *accounts.db;
  ManualClock clock;
  std::atomic<bool> proactive{true};
  db::SettingsKeyLocks locks;
  const int64_t owner = accounts.owner.account_id;
  apply_settings_change(db, locks, clock, owner, "dev-1", json{{"key", "thinking_enabled"}, {"value", true}},
                        &proactive);
  apply_settings_change(db, locks, clock, owner, "dev-1", json{{"key", "chat_slots"}, {"value", 4}}, &proactive);
  apply_settings_change(db, locks, clock, owner, "dev-1",
                        json{{"agents", "not a list"}, {"theme", "dark"}, {"proactive_enabled", false}},
                        &proactive);
  apply_settings_change(db, locks, clock, owner, "dev-1", json::array({1, 2}), &proactive);

  EXPECT_EQ(db::get_setting(db, &accounts.owner, owner, "thinking_enabled"), std::optional<std::string>("1"));
  EXPECT_EQ(db::get_setting(db, &accounts.owner, owner, "chat_slots"), std::optional<std::string>("4"));
  EXPECT_EQ(db::get_setting(db, &accounts.owner, owner, "theme"), std::optional<std::string>("dark"));
  EXPECT_FALSE(db::get_setting(db, &accounts.owner, owner, "agents").has_value())
      << "a malformed agents list";
  EXPECT_FALSE(proactive.load());
  const json document =
      json::parse(db::get_setting(db, &accounts.owner, owner, "app_settings").value_or("{}"));
  EXPECT_EQ(document["theme"], "dark");
  EXPECT_EQ(document["chat_slots"], 4);
  EXPECT_EQ(document["agents"], "not a list") << "kept in the document all the same";
  // Only a syncable key of the account travels: never a device-wide one.
  EXPECT_EQ(column(db, "SELECT data FROM sync_log WHERE table_name = 'settings'"),
            std::vector<std::string>{R"({"key":"thinking_enabled","value":"1"})"});
}

// Changes of different keys at the same time each keep the others': the document is read, changed
// and written back under its lock.
TEST(SettingsChange, ChangesAtTheSameTimeKeepEachOthersKeys) {
  db::testing::TwoAccountDb accounts;
  db::Database& db = *accounts.db;
  ManualClock clock;
  db::SettingsKeyLocks locks;
  const int64_t owner = accounts.owner.account_id;
  constexpr int kWriters = 4, kChanges = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kChanges; ++i)
        apply_settings_change(db, locks, clock, owner, "dev-1",
                              json{{"key", "ui_" + std::to_string(w) + "_" + std::to_string(i)}, {"value", i}},
                              nullptr);
    });
  for (auto& writer : writers) writer.join();
  const json document =
      json::parse(db::get_setting(db, &accounts.owner, owner, "app_settings").value_or("{}"));
  EXPECT_EQ(document.size(), size_t{kWriters * kChanges}) << document.dump();
}

TEST(OrphanedSessions, OnlyThisDevicesRunningRowsOfTheAccountAreInterrupted) {
  db::testing::TwoAccountDb accounts;
  db::Database& db = *accounts.db;
  const int64_t mine = db::insert_conversation_row(db, &accounts.owner, "mine").value();
  const int64_t theirs = db::insert_conversation_row(db, &accounts.other, "theirs").value();
  ASSERT_TRUE(db::create_operator_session(db, "a", mine, "A", "dev-1"));
  ASSERT_TRUE(db::create_operator_session(db, "b", mine, "B", "dev-2"));
  ASSERT_TRUE(db::create_operator_session(db, "c", theirs, "C", "dev-1"));
  ASSERT_TRUE(db::create_operator_session(db, "d", mine, "D", "dev-1"));
  ASSERT_TRUE(db::finish_operator_session(db, "d", "done", "finished"));

  EXPECT_TRUE(
      db::interrupt_running_operator_sessions_for_device(db, "  ", "x", accounts.owner.account_id)->empty());
  const auto rows = db::interrupt_running_operator_sessions_for_device(
      db, " dev-1 ", "Operator cancelled by the user.", accounts.owner.account_id);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().id, "a");
  EXPECT_EQ(rows->front().conversation_id, mine);
  EXPECT_EQ(column(db, "SELECT id || ':' || status FROM operator_sessions ORDER BY id"),
            (std::vector<std::string>{"a:interrupted", "b:running", "c:running", "d:done"}));
  EXPECT_EQ(db::find_operator_run_name(db, "a"), std::optional<std::string>("A"));
  EXPECT_EQ(db::find_operator_run_name(db, "  "), std::nullopt);
}

// A run's shown name: the known-named workspace that files it as a run, else its session's title.
TEST(RunNames, AKnownWorkspaceNamesItsRunBeforeTheSessionTitle) {
  db::testing::TwoAccountDb accounts;
  db::Database& db = *accounts.db;
  const int64_t conversation = db::insert_conversation_row(db, &accounts.owner, "runs").value();
  const struct {
    const char* session;
    const char* workspace;
    int known;
    const char* kind;
  } filed[] = {{"a", "Site redo", 1, "run"}, {"b", "   ", 1, "run"}, {"c", "Guessed", 0, "run"}, {"d", "Files", 1, "file"}};
  for (const auto& f : filed) {
    ASSERT_TRUE(db::create_operator_session(db, f.session, conversation, std::string("title ") + f.session, "dev-1"));
    auto writer = db.lock_database_connection();
    auto made = db::Statement::prepare(writer.get(), "INSERT INTO workspaces (name, name_is_known) VALUES (?1, ?2)");
    ASSERT_TRUE(made && made->bind(1, std::string(f.workspace)).bind(2, int64_t{f.known}).run());
    auto item = db::Statement::prepare(
        writer.get(), "INSERT INTO workspace_items (workspace_id, kind, ref) VALUES (last_insert_rowid(), ?1, ?2)");
    ASSERT_TRUE(item && item->bind(1, std::string(f.kind)).bind(2, std::string(f.session)).run());
  }
  const struct {
    const char* id;
    std::optional<std::string> name;
  } cases[] = {{"a", "Site redo"}, {" a ", "Site redo"}, {"b", "title b"}, {"c", "title c"}, {"d", "title d"},
               {"zz", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(db::find_operator_run_name(db, c.id), c.name) << c.id;
}

TEST(OperatorReadiness, OnlyACompletionWithChoicesAndNoErrorIsReady) {
  const struct {
    const char* name;
    int status;
    const char* body;
    bool ready;
    const char* detail;
  } cases[] = {
      {"answers", 200, R"({"choices":[{"message":{"content":"ok"}}]})", true, ""},
      {"error body", 200, R"({"error":{"message":"no slot"}})", false, R"({"error":{"message":"no slot"}})"},
      {"busy", 503, "{}", false, "lane HTTP 503 Service Unavailable"},
  };
  HttpClient http;
  for (const auto& c : cases) {
    sivo::testing::StubHttpServer lane(
        [&c](const sivo::testing::StubRequest&, sivo::testing::StubConnection& conn) {
          conn.send_response(c.status, "application/json", c.body);
        });
    const json probed = probe_operator_readiness(http, nullptr, lane.port(), std::chrono::seconds(5));
    EXPECT_EQ(probed["ready"], c.ready) << c.name;
    EXPECT_EQ(probed["detail"], c.detail) << c.name;
    EXPECT_EQ(probed["lane_port"], lane.port()) << c.name;
  }
  uint16_t closed = 0;
  {
    sivo::testing::StubHttpServer gone(
        [](const sivo::testing::StubRequest&, sivo::testing::StubConnection&) {});
    closed = gone.port();
  }
  const json refused = probe_operator_readiness(http, nullptr, closed, std::chrono::seconds(5));
  EXPECT_EQ(refused["ready"], false);
  EXPECT_FALSE(refused["detail"].get<std::string>().empty());
}

// On the node's main lane the readiness completion is asked only in its turn on the engine: while
// other work holds the engine past the probe's limit nothing is sent and the lane reads as not
// ready, with the reason; once the engine is free it reads as ready.
TEST(OperatorReadiness, TheCompletionWaitsItsTurnOnTheMainLane) {
  std::atomic<int> asked{0};
  sivo::testing::StubHttpServer lane([&](const sivo::testing::StubRequest&, sivo::testing::StubConnection& conn) {
    asked.fetch_add(1);
    conn.send_response(200, "application/json", R"({"choices":[{"message":{"content":"ok"}}]})");
  });
  HttpClient http;
  lanes::EngineTurnGates gates;
  const lanes::GatedPort gated{&gates, lane.port()};
  {
    const std::optional<lanes::EngineTurn> busy =
        gates.gate(lane.port())->try_acquire(lanes::EngineClaim::whole_port());
    ASSERT_TRUE(busy && busy->held());
    log::Capture capture;
    const json probed = probe_operator_readiness(http, nullptr, lane.port(), std::chrono::milliseconds(30), gated);
    const std::string detail =
        "the model lane on port " + std::to_string(lane.port()) + " gave no turn within 30 ms";
    EXPECT_EQ(probed["ready"], false);
    EXPECT_EQ(probed["detail"], detail);
    EXPECT_TRUE(capture.contains("[Operator] readiness: " + detail));
    EXPECT_EQ(asked.load(), 0) << "no prompt reaches an engine that is taken";
  }
  const json probed = probe_operator_readiness(http, nullptr, lane.port(), std::chrono::seconds(5), gated);
  EXPECT_EQ(probed["ready"], true);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(gates.gate(lane.port())->holding(), 0u) << "the turn is given back once the answer is read";
}

}  // namespace
}  // namespace sivo::api::operator_routes

// The operator's control routes through the built binary: the owner's rows refuse a sub-account's,
// a paired device's and a forwarded local caller's credentials; the sessions list, its detail and
// the cancels answer each account only about its own work; the owner's bare stop closes orphaned
// rows; and each safety control (the bypass with its window and audit, the MCP servers with their
// secrets masked, the verification agent's confined file reads, the settings, flags and friction)
// works for the owner and is refused to anyone else.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/testing/stub_http_server.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;
  json body;
  std::string text;
};

struct RoutesNode {
  uint16_t port;
  Reply call(const std::string& method, const std::string& path, const Headers& auth,
             const std::string& body = "") const {
    Headers headers = auth;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send(port, method, path, headers, body, 20s);
    if (!reply) return {};
    return {reply->status, json::parse(reply->body, nullptr, false), reply->body};
  }
};

Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Changes the node's database as another program would (waiting out the node's writer); the number
// of rows changed, -1 on an error.
int change_node_rows(const fs::path& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  int changed = -1;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) changed = sqlite3_changes(db);
  }
  sqlite3_close(db);
  return changed;
}

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A node with its own home folder, the held lane as its operator lane and the owner, a second
// account, a sub-account and a paired device signed in.
class OperatorRoutes : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> more = {}) {
    data_ = work_.path() / "data";
    home_ = work_.path() / "home";
    fs::create_directories(home_);
    port_ = free_port();
    auto env = headless_node_env(data_, port_, lane_.port(),
                                 {{"SIVO_OPERATOR_LLAMA_PORT", std::to_string(lane_.port())},
                                  {"SIVO_DECISION_LANE_PORT", std::to_string(free_port())},
                                  {"SIVO_TAGGER_PORT", std::to_string(free_port())},
                                  {"HOME", home_.string()}});
    for (auto& [name, value] : more) env[name] = value;
    node_ = std::make_unique<NodeProcess>(env, work_.path());
    ASSERT_TRUE(node_->wait_for_line("[Sivo Server] Headless node running", 30s)) << node_->output();
    const auto tokens = sign_in_owner_and_guest(port_, node_->output());
    ASSERT_FALSE(tokens.owner.empty());
    ASSERT_FALSE(tokens.guest.empty());
    owner_ = tokens.owner;
    guest_ = tokens.guest;
    key_ = read_local_key(data_);
    ASSERT_FALSE(key_.empty());
  }
  std::string sub_account_token() const {
    const RoutesNode n{port_};
    const auto made = n.call("POST", "/accounts/sub", bearer(owner_),
                             R"({"username":"kim","password":"kims own long phrase"})");
    if (made.status != 200 && made.status != 201) return {};
    const auto login =
        n.call("POST", "/auth/login", {}, R"({"username":"kim","password":"kims own long phrase"})");
    return login.body.is_object() ? login.body.value("token", "") : "";
  }
  // A device paired by code: the token this node hands it is a peer credential.
  std::string peer_token() const {
    const RoutesNode n{port_};
    const auto code = n.call("POST", "/api/mesh/pair/generate", bearer(owner_), "{}");
    if (!code.body.is_object() || !code.body["code"].is_string()) return {};
    const auto paired = n.call("POST", "/api/mesh/pair/connect", {},
                               json{{"code", code.body["code"]},
                                    {"forwarded", true},
                                    {"device_id", "peer-1"},
                                    {"device_name", "Peer"}}
                                   .dump());
    return paired.body.is_object() ? paired.body.value("token", "") : "";
  }

  TempDir work_;
  HeldLane lane_;
  fs::path data_;
  fs::path home_;
  uint16_t port_ = 0;
  std::unique_ptr<NodeProcess> node_;
  std::string owner_;
  std::string guest_;
  std::string key_;
};

TEST_F(OperatorRoutes, OwnerRowsRefuseSubAccountsPairedDevicesAndForwardedLocalCallers) {
  start();
  const std::string sub = sub_account_token();
  ASSERT_FALSE(sub.empty());
  const std::string peer = peer_token();
  ASSERT_FALSE(peer.empty());
  const RoutesNode n{port_};
  const struct {
    const char* method;
    const char* path;
    const char* body;
    int refused = 403;  // what another account is answered
  } rows[] = {
      {"POST", "/api/operator", R"({"task":"x"})", 401},
      {"POST", "/api/operator/cancel", ""},
      {"POST", "/api/operator/message", R"({"message":"x"})"},
      {"POST", "/api/permissions/bypass", R"({"enabled":true})"},
      {"GET", "/api/security/audit", ""},
      {"GET", "/api/mcp/servers", ""},
      {"GET", "/api/admin/mcp/servers", ""},
      {"GET", "/admin/mcp/servers", ""},
      {"GET", "/api/mcp/tools", ""},
      {"POST", "/api/mcp/call", R"({"server":"a","tool":"b"})"},
      {"POST", "/api/verify", R"({"task":"check","max_iterations":0})"},
      {"POST", "/api/settings", R"({"key":"theme","value":"dark"})"},
      {"PUT", "/api/settings", R"({"key":"theme","value":"dark"})"},
      {"POST", "/api/feature-flags", "{}"},
      {"POST", "/api/friction", R"({"events":[]})"},
      {"GET", "/api/friction", ""},
  };
  const Headers forwarded = {{"x-sivo-local-key", key_}, {"X-Forwarded-For", "192.168.1.20"}};
  for (const auto& row : rows) {
    const std::string what = std::string(row.method) + " " + row.path;
    const Reply by_sub = n.call(row.method, row.path, bearer(sub), row.body);
    EXPECT_EQ(by_sub.status, row.refused) << what << " (sub-account)";
    if (row.refused == 401) {
      EXPECT_EQ(by_sub.text, R"({"error":"Authentication required. Use /auth/login first.","ok":false})");
    }
    EXPECT_EQ(n.call(row.method, row.path, bearer(guest_), row.body).status, row.refused)
        << what << " (other account)";
    const int by_peer = n.call(row.method, row.path, bearer(peer), row.body).status;
    EXPECT_TRUE(by_peer == 401 || by_peer == 403) << what << " (paired device): " << by_peer;
    EXPECT_EQ(n.call(row.method, row.path, forwarded, row.body).status, 401)
        << what << " (forwarded local key)";
    EXPECT_EQ(n.call(row.method, row.path, bearer(owner_), row.body).status, 200) << what << " (owner)";
    EXPECT_EQ(n.call(row.method, row.path, {{"x-sivo-local-key", key_}}, row.body).status, 200)
        << what << " (local key)";
  }
  // Nothing a refused caller sent was stored: the bypass is off, and the settings hold the
  // owner's own write only.
  const auto audit = n.call("GET", "/api/security/audit", bearer(owner_)).body;
  size_t bypass_entries = 0;
  for (const auto& entry : audit["entries"])
    if (entry["tool_name"] == "permissions_bypass") ++bypass_entries;
  EXPECT_EQ(bypass_entries, 2u) << audit.dump();
}

TEST_F(OperatorRoutes, SessionsAndTheirCancelsAnswerEachAccountOnlyAboutItsOwnWork) {
  start({{"SIVO_OPERATOR_STOP_WAIT_SECS", "1"}});
  const RoutesNode n{port_};
  const auto empty = n.call("GET", "/api/operator/sessions", bearer(owner_));
  EXPECT_EQ(empty.body, json::parse(R"({"count":0,"running":0,"sessions":[]})")) << empty.text;

  const auto started =
      n.call("POST", "/api/operator", bearer(owner_), json{{"task", kPageTask}, {"session_id", "s1"}}.dump());
  ASSERT_EQ(started.status, 200) << started.text;
  const std::string task_id = started.body["task_id"];
  ASSERT_TRUE(lane_.wait_held(30s)) << node_->output();

  const auto listed = n.call("GET", "/api/operator/sessions", bearer(owner_));
  ASSERT_EQ(listed.body["count"], 1) << listed.text;
  EXPECT_EQ(listed.body["running"], 1);
  const json item = listed.body["sessions"][0];
  EXPECT_EQ(item["session_id"], "s1");
  EXPECT_EQ(item["task_id"], task_id);
  EXPECT_EQ(item["cancellable"], true);
  EXPECT_EQ(item["cancel_url"], "/api/operator/sessions/s1/cancel");
  EXPECT_EQ(item["rarerorid_url"],
            "/rarerorid.html?job=" + std::to_string(started.body["job_id"].get<int64_t>()));
  EXPECT_FALSE(item["name"].get<std::string>().empty());
  const auto detail = n.call("GET", "/api/operator/sessions/s1", bearer(owner_));
  EXPECT_EQ(detail.body["task_id"], task_id) << detail.text;
  EXPECT_EQ(detail.body["status"], "running");

  // Another account sees none of it and stops none of it.
  EXPECT_EQ(n.call("GET", "/api/operator/sessions", bearer(guest_)).body["count"], 0);
  EXPECT_EQ(n.call("GET", "/api/operator/sessions/s1", bearer(guest_)).body["status"], "not_found");
  const auto foreign = n.call("POST", "/api/operator/sessions/s1/cancel", bearer(guest_));
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(foreign.body["status"], "not_found") << foreign.text;

  // The owner's stop of an expected task: a blank one is refused, an unknown one changes nothing,
  // the running one is stopped.
  EXPECT_EQ(n.call("POST", "/api/operator/cancel?expected_task_id=%20%20", bearer(owner_)).status, 400);
  const auto unknown = n.call("POST", "/api/operator/cancel?expected_task_id=nope", bearer(owner_));
  EXPECT_EQ(unknown.body["status"], "changed") << unknown.text;
  EXPECT_EQ(unknown.body["current_named_task_id"], task_id);
  const auto stopped = n.call("POST", "/api/operator/cancel?expected_task_id=" + task_id, bearer(owner_));
  EXPECT_EQ(stopped.body["ok"], true) << stopped.text;
  EXPECT_EQ(stopped.body["session_id"], "s1");
  // The run stays held in its lane; the stopped session is recorded without it after the stop wait.
  json ended;
  ASSERT_TRUE(wait_until(
      [&] {
        ended = n.call("GET", "/api/operator/sessions/s1", bearer(owner_)).body;
        return ended.value("status", "") == "cancelled";
      },
      30s))
      << ended;
  EXPECT_TRUE(ended["result"].is_object()) << ended;
  lane_.release();
  const auto after = n.call("GET", "/api/operator/sessions", bearer(owner_)).body["sessions"][0];
  EXPECT_EQ(after["cancellable"], false);
  EXPECT_TRUE(after["cancel_url"].is_null());
  const auto not_active = n.call("POST", "/api/operator/cancel?session_id=s1", bearer(owner_));
  EXPECT_EQ(not_active.status, 409) << not_active.text;
  EXPECT_TRUE(not_active.body["would_have_cancelled"].is_null());
  // A named session is only ever that session: "default" names no session of the map, so it
  // stops nothing rather than whatever work happens to be current.
  const auto not_named = n.call("POST", "/api/operator/cancel?session_id=default", bearer(owner_));
  EXPECT_EQ(not_named.status, 409) << not_named.text;
  EXPECT_EQ(not_named.body["status"], "session_not_active") << not_named.text;

  // A row this device left running with nothing in memory is closed by the bare stop, with its
  // closing event; the next bare stop finds nothing.
  const fs::path db_file = data_ / "sivora.db";
  const std::string device =
      read_node_column(db_file, "SELECT device_id FROM operator_sessions WHERE id = '" + task_id + "'").at(0);
  ASSERT_FALSE(device.empty());
  // The orphan is a row of its own, in the same conversation: the released run still closes its
  // own row whenever it really ends, and would overwrite a row the test changed.
  const std::string orphan = "orphan-" + task_id;
  ASSERT_EQ(change_node_rows(db_file,
                             "INSERT INTO operator_sessions (id, conversation_id, title, status, device_id, "
                             "created_at, updated_at) SELECT '" +
                                 orphan +
                                 "', conversation_id, title, 'running', device_id, datetime('now'), "
                                 "datetime('now') FROM operator_sessions WHERE id = '" +
                                 task_id + "'"),
            1);
  // The held run's own row is closed before the bare stop looks, so only the orphan is running.
  ASSERT_TRUE(wait_until(
      [&] {
        return read_node_column(db_file, "SELECT status FROM operator_sessions WHERE id = '" + task_id +
                                             "'") != std::vector<std::string>{"running"};
      },
      30s));
  const auto orphans = n.call("POST", "/api/operator/cancel", bearer(owner_));
  EXPECT_EQ(orphans.body["status"], "interrupted") << orphans.text;
  EXPECT_EQ(orphans.body["task_ids"], json::array({orphan}));
  EXPECT_EQ(read_node_column(db_file, "SELECT status FROM operator_sessions WHERE id = '" + orphan + "'"),
            std::vector<std::string>{"interrupted"});
  EXPECT_EQ(n.call("POST", "/api/operator/cancel", bearer(owner_)).body["reason"], "no active operator run");

  // The readiness probe reports the lane's refusal.
  const auto ready = n.call("GET", "/api/operator/readiness", bearer(guest_));
  EXPECT_EQ(ready.body["ready"], false) << ready.text;
  EXPECT_EQ(ready.body["lane_port"], lane_.port());
  EXPECT_EQ(ready.body["detail"], "lane HTTP 401 Unauthorized");
}

TEST_F(OperatorRoutes, TheBypassHasOneWindowAndEveryChangeIsAudited) {
  start({{"SIVO_PERMISSION_BYPASS_SECS", "1"}});
  const RoutesNode n{port_};
  const auto as_text = n.call("POST", "/api/permissions/bypass", bearer(owner_), R"({"enabled":"true"})");
  EXPECT_EQ(as_text.body, json::parse(R"({"bypass_enabled":false,"auto_revert_secs":0})")) << as_text.text;
  const auto on = n.call("POST", "/api/permissions/bypass", bearer(owner_), R"({"enabled":true})");
  EXPECT_EQ(on.body, json::parse(R"({"bypass_enabled":true,"auto_revert_secs":1})")) << on.text;
  EXPECT_TRUE(node_->wait_for_line("[Security] bypass mode auto-reverted after 1s TTL", 20s))
      << node_->output();
  const auto audit = n.call("GET", "/api/security/audit", bearer(owner_)).body;
  ASSERT_GE(audit["entries"].size(), 2u) << audit.dump();
  EXPECT_EQ(audit["entries"][0]["args_summary"], "enabled=true");
  EXPECT_EQ(audit["entries"][0]["agent_id"], "api");
  EXPECT_EQ(audit["entries"][1]["args_summary"], "enabled=false");
  EXPECT_TRUE(audit["security_events"].is_array());

  // The permissions document is each account's own.
  EXPECT_EQ(n.call("GET", "/api/permissions", bearer(guest_)).body["mode"], "standard");
  EXPECT_EQ(n.call("POST", "/api/permissions", bearer(guest_), R"("strict")").body["ok"], true);
  EXPECT_EQ(n.call("GET", "/api/permissions", bearer(guest_)).body, json("strict"));
  EXPECT_EQ(n.call("GET", "/api/permissions", bearer(owner_)).body["mode"], "standard");
}

TEST_F(OperatorRoutes, McpServersAreListedMaskedAndAProjectServerWaitsForApproval) {
  write_text(work_.path() / "home" / ".sivora" / "mcp.json",
             R"({"mcpServers":{"remote":{"url":"http://127.0.0.1:1/mcp?token=abcdef123456",
                 "headers":{"Authorization":"Bearer headersecret"}},
                 "local":{"command":"/bin/false","args":["--api-key","argsecret99"],"env":{"X_TOKEN":"envsecret"}}}})");
  write_text(work_.path() / ".mcp.json", R"({"mcpServers":{"project":{"command":"/bin/true"}}})");
  start();
  const RoutesNode n{port_};
  const auto listed = n.call("GET", "/api/mcp/servers", bearer(owner_));
  ASSERT_EQ(listed.status, 200) << listed.text;
  for (const char* secret : {"abcdef123456", "headersecret", "argsecret99", "envsecret"})
    EXPECT_EQ(listed.text.find(secret), std::string::npos) << secret << " shown in " << listed.text;
  std::map<std::string, json> by_name;
  for (const auto& server : listed.body["servers"]) by_name[server["name"]] = server;
  ASSERT_EQ(by_name.size(), 3u) << listed.text;
  EXPECT_EQ(by_name["remote"]["url"], "http://127.0.0.1:1/mcp?token=****");
  EXPECT_EQ(by_name["local"]["args"], json::array({"--api-key", "****"}));
  EXPECT_EQ(n.call("GET", "/admin/mcp/servers", bearer(owner_)).body, listed.body);
  EXPECT_EQ(n.call("GET", "/api/admin/mcp/servers", bearer(owner_)).body, listed.body);

  const auto overview = n.call("GET", "/api/mcp/tools", bearer(owner_));
  EXPECT_EQ(overview.body["ok"], true) << overview.text;
  const auto no_tool = n.call("POST", "/api/mcp/call", bearer(owner_), R"({"server_name":"local"})");
  EXPECT_EQ(no_tool.body, json::parse(R"({"ok":false,"error":"tool_name is required."})")) << no_tool.text;
  const auto held = n.call("POST", "/api/mcp/call", bearer(owner_), R"({"server":"project","tool":"x"})");
  EXPECT_EQ(held.body["ok"], false);
  EXPECT_NE(held.body.value("error", "").find("has not approved it"), std::string::npos) << held.text;
  // The other names of the three fields read the same; the first key present wins, a non-text
  // value reading as empty.
  EXPECT_EQ(n.call("POST", "/api/mcp/call", bearer(owner_),
                   R"({"server_name":"project","tool_name":"x","args":{"a":1}})")
                .body,
            held.body);
  EXPECT_EQ(n.call("POST", "/api/mcp/call", bearer(owner_), R"({"server":"project","tool":7,"tool_name":"x"})")
                .body,
            no_tool.body);
  const auto audit = n.call("GET", "/api/security/audit", bearer(owner_)).text;
  EXPECT_NE(audit.find("mcp_call_tool"), std::string::npos) << audit;
}

TEST_F(OperatorRoutes, TheVerificationFastPathReadsOnlyTheOwnersFolders) {
  start();
  const RoutesNode n{port_};
  write_text(home_ / "notes" / "greeting.txt", "say hello there");
  write_text(data_ / "private.txt", "hello there");
  const auto ask = [&](const fs::path& file) {
    return n.call("POST", "/api/verify", bearer(owner_),
                  json{{"task", "Verify that " + file.string() +
                                    " exists and contains exactly this content: hello there"}}
                      .dump());
  };
  const auto pass = ask(home_ / "notes" / "greeting.txt");
  EXPECT_EQ(pass.body["verdict"], "PASS") << pass.text;
  const auto inside_data = ask(data_ / "private.txt");
  EXPECT_EQ(inside_data.body["verdict"], "FAIL");
  EXPECT_NE(inside_data.body["details"].get<std::string>().find("could not read"), std::string::npos)
      << inside_data.text;
  const auto outside = ask("/etc/hostname");
  EXPECT_EQ(outside.body["verdict"], "FAIL");
  EXPECT_NE(outside.body["details"].get<std::string>().find("outside the folders"), std::string::npos)
      << outside.text;
  // Past the fast path the agent needs the operator's model, which this node has none of.
  const auto no_model =
      n.call("POST", "/api/verify", bearer(owner_), R"({"task":"check the page","max_iterations":0})");
  EXPECT_EQ(no_model.body["verdict"], "FAIL") << no_model.text;
  EXPECT_NE(no_model.body["details"].get<std::string>().find("No Operator model is configured right now."),
            std::string::npos)
      << no_model.text;
}

TEST_F(OperatorRoutes, SettingsFlagsAndFrictionAreTheOwnersToChange) {
  start();
  const RoutesNode n{port_};
  EXPECT_EQ(n.call("POST", "/api/settings", bearer(owner_), R"({"key":"theme","value":"dark"})").body["ok"],
            true);
  EXPECT_EQ(
      n.call("POST", "/api/settings", bearer(owner_), R"({"thinking_enabled":true,"chat_slots":4})").status,
      200);
  const auto view = n.call("GET", "/api/settings", bearer(owner_));
  EXPECT_EQ(view.body["theme"], "dark") << view.text;
  EXPECT_EQ(view.body["thinking_enabled"], "1");
  EXPECT_TRUE(view.body.contains("active_model"));
  EXPECT_NE(n.call("GET", "/api/settings", bearer(guest_)).body.value("theme", ""), "dark")
      << "another account's view is its own";

  const auto flags = n.call("GET", "/api/feature-flags", {});
  EXPECT_EQ(flags.body, json::parse(R"({"zevozu":false,"proactive":true,"coordinator_mode":false,
                                        "auto_continue":true,"history_snip":true,"token_budget":true})"))
      << flags.text;
  const auto changed =
      n.call("POST", "/api/feature-flags", bearer(owner_), R"({"zevozu":true,"proactive":"yes"})");
  EXPECT_EQ(changed.body["zevozu"], true) << changed.text;
  EXPECT_EQ(changed.body["proactive"], true);
  EXPECT_EQ(n.call("GET", "/features", {}).body.size(), 12u);
  EXPECT_EQ(n.call("GET", "/api/features", {}).status, 401);

  const std::string report = R"({"events":[{"kind":"rage_tap","page":"chat","target":"send"},{"kind":" "}]})";
  EXPECT_EQ(n.call("POST", "/api/friction", bearer(owner_), report).body["recorded"], 1);
  EXPECT_EQ(n.call("POST", "/api/friction", bearer(owner_), report).body["recorded"], 1);
  const auto friction = n.call("GET", "/api/friction", bearer(owner_));
  ASSERT_EQ(friction.body["friction"].size(), 1u) << friction.text;
  EXPECT_EQ(friction.body["friction"][0]["occurrences"], 2);
  EXPECT_EQ(friction.body["friction"][0]["fingerprint"], "ui_friction:rage_tap:chat:send");
  EXPECT_EQ(friction.body["friction"][0]["severity"], "low");
  // Only the first report of an incident tells the owner.
  const auto notices = n.call("GET", "/api/notifications", bearer(owner_));
  size_t told = 0;
  for (const json& notice : notices.body)
    told += notice["event_type"] == "friction" && notice["message"] == "Rage taps on send (chat)";
  EXPECT_EQ(told, 1u) << notices.text;
  // A report counts its first 40 events; a script error weighs more than the other kinds.
  json many = json::array({{{"kind", "jserror"}, {"page", "notes"}}});
  for (int i = 1; i < 50; ++i) many.push_back({{"kind", "stall_" + std::to_string(i)}, {"page", "notes"}});
  EXPECT_EQ(n.call("POST", "/api/friction", bearer(owner_), json{{"events", many}}.dump()).body["recorded"], 40);
  const auto listed = n.call("GET", "/api/friction", bearer(owner_));
  ASSERT_EQ(listed.body["friction"].size(), 41u) << listed.text;
  for (const json& incident : listed.body["friction"]) {
    const std::string print = incident["fingerprint"];
    EXPECT_NE(print, "ui_friction:stall_40:notes:") << "the 41st event of the report";
    EXPECT_EQ(incident["severity"], print == "ui_friction:jserror:notes:" ? "medium" : "low") << print;
  }
  const auto features = n.call("GET", "/api/config/features", {});
  EXPECT_EQ(features.body.size(), 12u) << features.text;
  for (const char* name : {"markdown", "code_execution", "voice", "tts", "attachments", "search", "operator",
                           "swarm", "image_gen", "video_gen", "p2p", "scheduler"})
    EXPECT_EQ(features.body[name], true) << name;
}

// "/goal" typed into the chat starts a queued operator job of the account that typed it, which the
// pump runs; the reply links its workbench.
TEST_F(OperatorRoutes, AGoalTypedInTheChatStartsAnOperatorJobOfThatAccount) {
  lane_.release();  // the lane refuses at once: the reply is written from its facts table
  start();
  const RoutesNode n{port_};
  const auto answered = n.call(
      "POST", "/v1/chat/completions", bearer(owner_),
      json{{"messages", {{{"role", "user"}, {"content", "/goal build a tip calculator page"}}}}}.dump());
  ASSERT_EQ(answered.status, 200) << answered.text;
  const std::string text = answered.body["choices"][0]["message"]["content"];
  const std::smatch found = [&] {
    std::smatch m;
    std::regex_search(text, m, std::regex(R"(/rarerorid\.html\?job=(\d+))"));
    return m;
  }();
  ASSERT_FALSE(found.empty()) << text;
  const std::string job = found[1].str();
  // The pump takes the job and runs it to its end (here: a lane that cannot serve).
  Reply status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = n.call("GET", "/api/operator/status?job=" + job, bearer(owner_));
        return status.body.is_object() && !status.body["finished_at"].is_null() &&
               status.body.value("job_status", "") != "running";
      },
      30s))
      << status.text;
  EXPECT_EQ(status.body["job_status"], "failed") << status.text;
  EXPECT_NE(status.body["task"].get<std::string>().find(
                "GOAL-DRIVEN OPERATOR RUN\nObjective: build a tip calculator page"),
            std::string::npos)
      << status.text;
  // No decomposition came from the lane: the tip calculator's own fixed sub-goals stand in.
  EXPECT_NE(status.body["task"].get<std::string>().find("Sub-goals to verify:\n1. Build a self-contained tip "
                                                        "calculator web page for the objective: build a "
                                                        "tip calculator page\n"),
            std::string::npos)
      << status.text;
  EXPECT_NE(status.body["task"].get<std::string>().find("\nTip calculator specifics: use bill amount"),
            std::string::npos);
  EXPECT_EQ(n.call("GET", "/api/operator/status?job=" + job, bearer(guest_)).status, 404)
      << "the job is the account's that typed the goal";
}

// A named session started from a conversation works from the task framed by what that conversation
// said; the session itself keeps the task as it was sent.
TEST_F(OperatorRoutes, ASessionOfAConversationWorksFromItsSharedContext) {
  start();
  const RoutesNode n{port_};
  const auto made = n.call("POST", "/api/conversations", bearer(owner_), json{{"title", "cafe"}}.dump());
  ASSERT_TRUE(made.body.contains("id")) << made.text;
  const int64_t conversation = made.body["id"];
  const auto said =
      n.call("POST", "/api/conversations/" + std::to_string(conversation) + "/messages", bearer(owner_),
             json{{"role", "user"}, {"content", "A page for my cafe, call it Sunny Side Cafe."}}.dump());
  ASSERT_EQ(said.status, 200) << said.text;
  const auto theirs =
      n.call("POST", "/api/operator", bearer(owner_),
             json{{"task", kPageTask}, {"session_id", "framed"}, {"conversation_id", conversation}}.dump());
  ASSERT_EQ(theirs.status, 200) << theirs.text;
  EXPECT_TRUE(node_->wait_for_line(
      "[OperatorSession framed] run_operator (model=default) for: ## Shared conversation "
      "context",
      20s))
      << node_->output();
  ASSERT_TRUE(lane_.wait_held(30s));
  const auto task = n.call("GET", "/api/operator/sessions/framed", bearer(owner_)).body["task"];
  EXPECT_EQ(task, kPageTask) << "the session shows the task as it was sent";
  lane_.release();
}

// A held call answered through the approval route runs: after writing its page the scripted lane finds
// the shell and asks it to remove an old build folder, a destructive command that asks the owner first;
// the owner's "allow once" lets it run, and the folder is gone.
TEST(OperatorApproval, AnApprovalThroughTheRouteRunsTheHeldCall) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path project = work.path() / "project";
  fs::create_directories(project);
  fs::create_directories(project / "old_build");
  write_text(project / "old_build" / "stale.txt", "left over");
  using Lane = operator_::testing::ScriptedOperatorLane;
  const std::string page =
      "<!doctype html><html><body><button id=\"b\">0</button><script>let n = 0; const b = "
      "document.getElementById('b'); b.addEventListener('click', () => { b.textContent = ++n; "
      "});</script></body></html>";
  Lane lane("scripted.gguf",
            {Lane::turn({Lane::tool_call("call_w", "write_file",
                                         {{"path", (project / "index.html").string()}, {"content", page}})}),
             // A page build is offered the shell once a tool search found it.
             Lane::turn({Lane::tool_call("call_find", "tool_search", {{"query", "bash"}})}),
             Lane::turn({Lane::tool_call("call_rm", "bash", {{"command", "rm -rf old_build"}})})});
  const uint16_t port = free_port();
  auto env = headless_node_env(data, port, lane.port(),
                               {{"SIVO_OPERATOR_LLAMA_PORT", std::to_string(lane.port())},
                                {"SIVO_DECISION_LANE_PORT", std::to_string(free_port())},
                                {"SIVO_TAGGER_PORT", std::to_string(free_port())},
                                {"SIVO_OPERATOR_STOP_WAIT_SECS", "1"},
                                {"HOME", (work.path() / "home").string()}});
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const RoutesNode n{port};
  const auto started = n.call("POST", "/api/operator", bearer(tokens.owner),
                              json{{"task", kPageTask},
                                   {"session_id", "held"},
                                   {"model", "scripted.gguf"},
                                   {"project_dir", project.string()}}
                                  .dump());
  ASSERT_EQ(started.status, 200) << started.text;

  const fs::path db_file = data / "sivora.db";
  std::string request_id;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto pending = read_node_column(
            db_file, "SELECT value FROM settings WHERE user_id = 1 AND key = 'op_approval_pending'");
        if (pending.empty()) return false;
        request_id = json::parse(pending[0], nullptr, false).value("request_id", "");
        return !request_id.empty();
      },
      60s))
      << node.output();
  EXPECT_TRUE(request_id.starts_with("bash_")) << request_id;
  EXPECT_TRUE(fs::exists(project / "old_build" / "stale.txt")) << "nothing ran before the yes";

  // Another account's answer is its own row: the owner's held call stays held.
  EXPECT_EQ(n.call("POST", "/api/operator/approval", bearer(tokens.guest),
                   json{{"request_id", request_id}, {"decision", "allow_once"}}.dump())
                .body["value"],
            "allow");
  EXPECT_EQ(read_node_column(db_file, "SELECT value FROM settings WHERE user_id = 1 AND key = 'op_approval:" +
                                          request_id + "'"),
            std::vector<std::string>{"pending"});
  EXPECT_TRUE(fs::exists(project / "old_build" / "stale.txt"));
  const auto approved = n.call("POST", "/api/operator/approval", bearer(tokens.owner),
                               json{{"request_id", request_id}, {"decision", "allow_once"}}.dump());
  EXPECT_EQ(approved.body["value"], "allow") << approved.text;
  ASSERT_TRUE(wait_until([&] { return !fs::exists(project / "old_build"); }, 30s)) << node.output();
  EXPECT_EQ(n.call("POST", "/api/operator/sessions/held/cancel", bearer(tokens.owner)).status, 200);
}

}  // namespace
}  // namespace sivo::e2e

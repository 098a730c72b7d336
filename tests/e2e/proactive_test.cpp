// The proactive channel through the built binary: the owner's test message reaches the open chat
// socket, the replay list and the notice list; a short daemon cycle, switched on or not, greets the
// owner once on a morning (the local hour set through TZ) in the words of the main lane; a reminder due in a
// second arrives as "⏰ ..."; reminders in the past, too far ahead or past the cap are refused.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "http/testing/websocket_test_client.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kGreeting = "Good morning! Shall we pick one thing to start the day with?";

// The main lane where the tiny model cannot give exact words: it answers its health probe and
// words every proactive request with the greeting above; each proactive request body is kept.
class ScriptedProactiveLane {
 public:
  ScriptedProactiveLane()
      : server_([this](const testing::StubRequest& r, testing::StubConnection& c) {
          if (r.target == "/health") {
            c.send_response(200, "application/json", R"({"status":"ok"})");
            return;
          }
          const json body = json::parse(r.body, nullptr, false);
          const std::string system =
              body.is_object() && body.contains("messages") ? body["messages"][0].value("content", "") : "";
          if (r.target != "/v1/chat/completions" || system.find("reaching out FIRST") == std::string::npos) {
            c.send_response(404, "application/json", "{}");
            return;
          }
          {
            std::lock_guard lock(mutex_);
            bodies_.push_back(body);
          }
          c.send_response(
              200, "application/json",
              json{{"choices",
                    {{{"message",
                       {{"role", "assistant"}, {"content", std::string("\"") + kGreeting + "\""}}}}}}}
                  .dump());
        }) {}
  uint16_t port() const { return server_.port(); }
  std::vector<json> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<json> bodies_;
  testing::StubHttpServer server_;  // last: it stops before the members its handler uses
};

// A POSIX TZ whose local hour is `hour` now ("SIV-3" is three hours ahead of UTC).
std::string zone_with_local_hour(int hour) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  int ahead = hour - utc.tm_hour;
  if (ahead > 12) ahead -= 24;
  if (ahead < -11) ahead += 24;
  return "SIV" + std::to_string(-ahead);
}

struct ProactiveNode {
  TempDir work;
  uint16_t port = free_port();
  std::unique_ptr<NodeProcess> node;
  std::string key;
  TwoAccountTokens tokens;

  bool start(uint16_t lane, const std::map<std::string, std::string>& more) {
    fs::create_directories(work.path() / "home");
    auto env = headless_node_env(work.path() / "data", port, lane, more);
    env["HOME"] = (work.path() / "home").string();
    env["SIVO_DESKTOP_NOTICES"] = "0";
    node = std::make_unique<NodeProcess>(env, work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return false;
    key = read_local_key(work.path() / "data");
    tokens = sign_in_owner_and_guest(port, node->output());
    return !key.empty() && !tokens.owner.empty();
  }
  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& token = "",
                            const std::string& body = "") const {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    if (token.empty())
      headers.emplace_back("x-sivo-local-key", key);
    else
      headers.emplace_back("Authorization", "Bearer " + token);
    auto reply = method == "GET" ? http_request(port, method, path, headers, 20s)
                                 : http_send(port, method, path, headers, body.empty() ? "{}" : body, 20s);
    if (!reply) return {0, json()};
    return {reply->status, json::parse(reply->body, nullptr, false)};
  }
  std::unique_ptr<http::testing::WebSocketTestClient> open_socket(const std::string& token) const {
    auto opened = http::testing::connect_websocket(port, "/api/chat/ws?token=" + token);
    return std::move(opened.client);
  }
};

// The first "sivo_proactive" frame the socket relays within `limit`.
std::optional<json> next_proactive(http::testing::WebSocketTestClient& socket,
                                   std::chrono::milliseconds limit) {
  auto got = socket.read_until_type("sivo_proactive", limit);
  if (!got.found) return std::nullopt;
  return got.events.back();
}

TEST(Proactive, TheOwnersTestMessageReachesTheSocketTheReplayAndTheNotices) {
  ProactiveNode n;
  ASSERT_TRUE(n.start(0, {{"SIVO_REMINDER_POLL_MS", "200"}})) << (n.node ? n.node->output() : "");
  auto socket = n.open_socket(n.tokens.owner);
  ASSERT_TRUE(socket);
  auto guest_socket = n.open_socket(n.tokens.guest);
  ASSERT_TRUE(guest_socket);

  // Fast mode words no check-in: the channel answers, and says nothing was worded.
  auto [fast_status, fast] = n.call("POST", "/api/proactive/test?fast=1", n.tokens.owner);
  EXPECT_EQ(fast_status, 200);
  EXPECT_EQ(fast["ok"], false);
  EXPECT_EQ(fast["error"],
            "The proactive rail is reachable, but fast mode did not generate a user-facing message.");
  EXPECT_EQ(n.call("POST", "/api/proactive/test", n.tokens.guest).first, 403);

  // A reminder is worded by its own text, and the reminder task delivers it when due.
  auto [made_status, made] = n.call("POST", "/api/proactive/reminders", n.tokens.owner,
                                    json{{"text", "stretch"}, {"due_in_secs", 1}}.dump());
  ASSERT_EQ(made_status, 200) << made;
  ASSERT_EQ(made["ok"], true) << made;
  auto frame = next_proactive(*socket, 20s);
  ASSERT_TRUE(frame) << n.node->output();
  EXPECT_EQ((*frame)["kind"], "reminder");
  EXPECT_EQ((*frame)["message"], "\xE2\x8F\xB0 stretch");
  EXPECT_FALSE(next_proactive(*guest_socket, 1s)) << "another account's page got the owner's reminder";

  auto [recent_status, recent] = n.call("GET", "/api/proactive/recent?since_ms=0", n.tokens.owner);
  ASSERT_EQ(recent_status, 200);
  ASSERT_EQ(recent["messages"].size(), 1u) << recent;
  EXPECT_EQ(recent["messages"][0]["message"], "\xE2\x8F\xB0 stretch");
  const json notices = n.call("GET", "/api/notifications", n.tokens.owner).second;
  ASSERT_EQ(notices.size(), 1u) << notices;
  EXPECT_EQ(notices[0]["event_type"], "sivo_proactive");
  EXPECT_EQ(n.call("GET", "/api/proactive/reminders", n.tokens.owner).second["reminders"], json::array());
}

// The configuration route keeps the switch in step in memory and in its three stored forms: its
// row, its member of app_settings and its flip counter, which grows by one for each flip (a level
// and an `enabled` in one body are two steps, `enabled` last) and stays for a repeat.
TEST(Proactive, TheConfigRouteKeepsTheSwitchItsStoredFormsAndItsFlipCounterInStep) {
  ProactiveNode n;
  ASSERT_TRUE(n.start(0, {{"SIVO_REMINDER_POLL_MS", "600000"}})) << (n.node ? n.node->output() : "");
  const fs::path db_file = n.work.path() / "data" / "sivora.db";
  const auto owner_setting = [&](const std::string& key) {
    const auto rows =
        read_node_column(db_file, "SELECT value FROM settings WHERE user_id = 1 AND key = '" + key + "'");
    return rows.empty() ? std::string() : rows[0];
  };
  // The node recorded the switch's value when it started: on, by default.
  const std::string at_start = owner_setting("proactive_enabled__switch_epoch");
  ASSERT_TRUE(at_start.ends_with(":1")) << at_start;
  const uint64_t start_epoch = std::stoull(at_start.substr(0, at_start.find(':')));
  const struct {
    json body;
    bool enabled;
    const char* level;
    uint64_t flips;  // since the start
  } steps[] = {
      {json{{"level", "off"}}, false, "off", 1},
      {json{{"level", "quiet"}, {"enabled", false}}, false, "gentle", 3},
      {json{{"enabled", true}}, true, "gentle", 4},
      {json{{"enabled", true}}, true, "gentle", 4},
      {json{{"level", "companion"}}, true, "chatty", 4},
      {json{{"enabled", "no"}, {"level", 3}}, true, "chatty", 4},
      {json{{"enabled", false}}, false, "chatty", 5},
      {json{{"level", " HIGH "}}, true, "chatty", 6},
      {json{{"level", "none"}}, false, "off", 7},
      {json{{"level", "whenever"}}, true, "balanced", 8},
      {json{{"level", "off"}, {"enabled", true}}, true, "off", 10},  // "enabled" is applied last
      {json::object(), true, "off", 10},
      {json{{"enabled", false}}, false, "off", 11},
  };
  for (const auto& step : steps) {
    auto [status, answer] = n.call("POST", "/api/proactive/config", "", step.body.dump());
    ASSERT_EQ(status, 200) << step.body;
    EXPECT_EQ(answer, (json{{"enabled", step.enabled}, {"level", step.level}, {"ok", true}})) << step.body;
    EXPECT_EQ(n.call("GET", "/api/proactive/config").second["enabled"], step.enabled) << step.body;
    EXPECT_EQ(owner_setting("proactive_enabled"), step.enabled ? "1" : "0") << step.body;
    EXPECT_EQ(json::parse(owner_setting("app_settings"), nullptr, false).value("proactive_enabled", !step.enabled),
              step.enabled)
        << step.body;
    EXPECT_EQ(owner_setting("proactive_enabled__switch_epoch"),
              std::to_string(start_epoch + step.flips) + (step.enabled ? ":1" : ":0"))
        << step.body;
  }
  EXPECT_EQ(n.call("POST", "/api/proactive/config", n.tokens.guest, json{{"enabled", true}}.dump()).first, 403)
      << "the switch is the owner's";
  EXPECT_EQ(owner_setting("proactive_enabled"), "0");
}

TEST(Proactive, RemindersInThePastTooFarAheadOrPastTheCapAreRefused) {
  ProactiveNode n;
  ASSERT_TRUE(n.start(0, {{"SIVO_REMINDER_POLL_MS", "600000"}})) << (n.node ? n.node->output() : "");
  const int64_t now = std::time(nullptr);
  const struct {
    json body;
    const char* code;
  } cases[] = {
      {json{{"text", "   "}, {"due_in_secs", 60}}, "reminder_text_required"},
      {json{{"text", "x"}, {"due_ts", now - 90'000}}, "reminder_past"},
      {json{{"text", "x"}, {"due_ts", now + 40'000'000}}, "reminder_too_far"},
      {json{{"text", "x"}, {"due_in_secs", INT64_MAX}}, "reminder_too_far"},
      {json{{"text", "x"}, {"due_ts", 5.5}}, "reminder_no_time"},
      {json{{"text", "x"}, {"at", "25:00"}}, "reminder_time_unclear"},
  };
  for (const auto& c : cases) {
    auto [status, body] = n.call("POST", "/api/proactive/reminders", "", c.body.dump());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body["error_code"], c.code) << c.body << " -> " << body;
  }
  for (int i = 0; i < 200; ++i) {
    auto [status, body] = n.call("POST", "/api/proactive/reminders", "",
                                 json{{"text", "r" + std::to_string(i)}, {"due_in_secs", 3600}}.dump());
    ASSERT_EQ(body["ok"], true) << i << ": " << body;
  }
  auto [full_status, full] = n.call("POST", "/api/proactive/reminders", "",
                                    json{{"text", "one more"}, {"due_in_secs", 3600}}.dump());
  EXPECT_EQ(full["error_code"], "reminder_too_many") << full;
  EXPECT_EQ(full["pending"], 200);
  const json listed = n.call("GET", "/api/proactive/reminders").second["reminders"];
  ASSERT_EQ(listed.size(), 200u);
  const int64_t first = listed[0]["id"].get<int64_t>();
  EXPECT_EQ(n.call("POST", "/api/proactive/reminders/" + std::to_string(first) + "/dismiss").second["ok"],
            true);
  EXPECT_EQ(
      n.call("POST", "/api/proactive/reminders/" + std::to_string(first) + "/dismiss", n.tokens.guest).first,
      403);
}

// What is accepted: a delay of 0 is one second from now, a time up to a day ago is due at once, a
// date written with "T" is read as with a blank, a long text is cut to 500 characters, and a
// dismissed reminder stays dismissed however often it is dismissed.
TEST(Proactive, AcceptedRemindersAreDueAsAskedAndCutToTheirLength) {
  ProactiveNode n;
  ASSERT_TRUE(n.start(0, {{"SIVO_REMINDER_POLL_MS", "600000"}})) << (n.node ? n.node->output() : "");
  const auto add = [&](const json& body) { return n.call("POST", "/api/proactive/reminders", "", body.dump()).second; };
  const int64_t before = std::time(nullptr);
  const json soon = add({{"text", "soon"}, {"due_in_secs", 0}});
  ASSERT_EQ(soon["ok"], true) << soon;
  EXPECT_GE(soon["due_ts"].get<int64_t>(), before + 1) << soon;
  EXPECT_LE(soon["due_ts"].get<int64_t>(), std::time(nullptr) + 1) << soon;
  const int64_t hours_ago = std::time(nullptr) - 23 * 3600;
  EXPECT_EQ(add({{"text", "late"}, {"due_ts", hours_ago}})["due_ts"], hours_ago);
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "\xC3\xA9";  // é, two bytes
  const json cut = add({{"text", long_text}, {"due_in_secs", 60}});
  EXPECT_EQ(cut["text"], long_text.substr(0, 1000)) << "500 characters, not bytes";
  const auto day = [](int64_t at, const char* form) {
    const std::time_t t = at;
    std::tm local{};
    localtime_r(&t, &local);
    char out[32];
    std::strftime(out, sizeof out, form, &local);
    return std::string(out);
  };
  const int64_t tomorrow = std::time(nullptr) + 86'400;
  const json blank = add({{"text", "blank"}, {"at", day(tomorrow, "%Y-%m-%d 12:00")}});
  const json with_t = add({{"text", "with T"}, {"at", day(tomorrow, "%Y-%m-%dT12:00")}});
  ASSERT_EQ(with_t["ok"], true) << with_t;
  EXPECT_EQ(with_t["due_ts"], blank["due_ts"]) << blank << " " << with_t;
  const int64_t next_year = std::time(nullptr) + 400 * 86'400;
  const json far = add({{"text", "far"}, {"at", day(next_year, "%Y-%m-%dT12:00")}});
  EXPECT_EQ(far["error_code"], "reminder_too_far") << far;
  EXPECT_TRUE(far["due_ts"].is_number_integer() && far["now"].is_number_integer()) << far;
  const std::string dismiss = "/api/proactive/reminders/" + std::to_string(soon["id"].get<int64_t>()) + "/dismiss";
  EXPECT_EQ(n.call("POST", dismiss).second, (json{{"ok", true}}));
  EXPECT_EQ(n.call("POST", dismiss).second, (json{{"ok", true}})) << "dismissing twice";
  EXPECT_EQ(n.call("POST", "/api/proactive/reminders/987654/dismiss").second, (json{{"ok", false}}));
  for (const json& r : n.call("GET", "/api/proactive/reminders").second["reminders"])
    EXPECT_NE(r["id"], soon["id"]) << "a dismissed reminder is no longer pending";
}

// This machine's supplies as sysfs lists them: a mains adapter and one battery.
void write_machine_power(const fs::path& root, bool mains, int battery_pct) {
  fs::create_directories(root / "AC");
  fs::create_directories(root / "BAT0");
  std::ofstream(root / "AC" / "type") << "Mains\n";
  std::ofstream(root / "AC" / "online") << (mains ? "1\n" : "0\n");
  std::ofstream(root / "BAT0" / "type") << "Battery\n";
  std::ofstream(root / "BAT0" / "capacity") << battery_pct << "\n";
  std::ofstream(root / "BAT0" / "status") << (mains ? "Charging\n" : "Discharging\n");
}

// With no phone reporting, the machine's own battery decides how often the reminder task looks:
// every 20 s on mains or a good battery, every 120 s on a battery that is nearly empty. The
// supplies are read afresh, so a change shows at the next request.
TEST(Proactive, TheMachinesBatteryDecidesHowOftenRemindersAreLookedFor) {
  ProactiveNode n;
  const fs::path power = n.work.path() / "power_supply";
  write_machine_power(power, true, 60);
  ASSERT_TRUE(n.start(0, {{"SIVO_POWER_SUPPLY_ROOT", power.string()}})) << (n.node ? n.node->output() : "");
  struct Case {
    bool mains;
    int battery_pct;
    int interval_s;
  };
  for (const Case& c : {Case{true, 60, 20}, Case{false, 5, 120}, Case{false, 50, 20}, Case{true, 5, 20}}) {
    write_machine_power(power, c.mains, c.battery_pct);
    auto [status, config] = n.call("GET", "/api/proactive/config", n.tokens.owner);
    ASSERT_EQ(status, 200) << config;
    EXPECT_EQ(config["power"]["reminder_interval_s"], c.interval_s)
        << "mains " << c.mains << ", battery " << c.battery_pct << ": " << config["power"];
    EXPECT_EQ(config["power"]["plugged"], c.mains) << config["power"];
  }
}

TEST(Proactive, AShortDaemonCycleGreetsTheOwnerOnceInTheMorning) {
  ScriptedProactiveLane lane;
  RecordingStandInProvider provider("Morning.");
  ProactiveNode n;
  ASSERT_TRUE(n.start(lane.port(), {{"TZ", zone_with_local_hour(9)},
                                    {"SIVO_DAEMON_CYCLE_MS", "300"},
                                    {"SIVO_DAEMON_JITTER_MS", "0"},
                                    {"SIVO_HEARTBEAT_STAGGER_MS", "0"},
                                    {"SIVO_PROACTIVE_SETTLE_SECS", "0"},
                                    {"SIVO_PROFILE_DIR", "home"}}))
      << (n.node ? n.node->output() : "");
  auto socket = n.open_socket(n.tokens.owner);
  ASSERT_TRUE(socket);
  // The owner's test of the channel is worded by the main lane and relayed to the page.
  auto [tested_status, tested] = n.call("POST", "/api/proactive/test", n.tokens.owner);
  ASSERT_EQ(tested_status, 200);
  EXPECT_EQ(tested["ok"], true) << tested;
  EXPECT_EQ(tested["message"], kGreeting);
  auto test_frame = next_proactive(*socket, 10s);
  ASSERT_TRUE(test_frame) << n.node->output();
  EXPECT_EQ((*test_frame)["kind"], "check_in");
  EXPECT_EQ((*test_frame)["message"], kGreeting);
  ASSERT_EQ(
      n.call("POST", "/api/providers", "", stand_in_provider_body(provider.port(), "sk-proactive")).first,
      200);
  // The owner says something: the latest activity the daemon sees.
  auto streamed = post_json_with_local_key(
      n.port, n.key, "/api/chat/stream",
      json{{"model", "standin/m1"}, {"messages", {{{"role", "user"}, {"content", "hello there"}}}}}.dump());
  ASSERT_TRUE(streamed && streamed->status == 200) << n.node->output();

  // The greeting comes while the daemon is still switched off: speaking first runs every cycle.
  auto frame = next_proactive(*socket, 30s);
  ASSERT_TRUE(frame) << n.node->output();
  EXPECT_EQ((*frame)["kind"], "greeting");
  EXPECT_EQ((*frame)["message"], kGreeting) << "the lane's words, without their quotes";
  ASSERT_EQ(lane.bodies().size(), 2u) << "the test message and the greeting were worded";
  EXPECT_TRUE(lane.bodies()[1]["messages"][0]["content"].get<std::string>().starts_with(
      "You are Sivo, a personal AI assistant. You are helpful, honest, and proactive."))
      << "the assistant's own identity leads the instructions";
  EXPECT_NE(lane.bodies()[1]["messages"][1]["content"].get<std::string>().find("good-morning"),
            std::string::npos);
  EXPECT_EQ(count_of(n.node->output(), "[Autonomy] Heartbeat"), 0u) << "the daemon's own work waits for it";
  ASSERT_EQ(n.call("POST", "/api/daemon/start", n.tokens.owner).first, 200);
  // More cycles pass, now with the daemon on; the greeting of the day is not repeated.
  EXPECT_TRUE(n.node->wait_for_line("[Autonomy] Heartbeat", 10s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(count_of(n.node->output(), "[Sivo/Alive] proactive greeting"), 1u) << n.node->output();
  const json state = json::parse(read_node_column(n.work.path() / "data" / "sivora.db",
                                                  "SELECT value FROM settings WHERE key = 'proactive_state'")
                                     .at(0));
  EXPECT_EQ(state["count_today"], 1);
  EXPECT_FALSE(state["greeted_day"].get<std::string>().empty());
}

TEST(AgentTodos, EachAccountKeepsItsListAndAnUnreadableListIsNeverWrittenOver) {
  ProactiveNode n;
  ASSERT_TRUE(n.start(0, {})) << (n.node ? n.node->output() : "");
  EXPECT_EQ(n.call("GET", "/api/todos", n.tokens.owner).second, (json{{"todos", json::array()}}));
  EXPECT_EQ(n.call("POST", "/api/todos", n.tokens.owner, json{{"description", ""}}.dump()).second["error"],
            "description is required");
  auto [added_status, added] =
      n.call("POST", "/api/todos", n.tokens.owner, json{{"description", "file taxes"}}.dump());
  ASSERT_EQ(added["ok"], true) << added;
  const std::string id = added["id"];
  EXPECT_EQ(id.rfind("todo_", 0), 0u);
  EXPECT_EQ(
      n.call("PUT", "/api/todos/" + id, n.tokens.owner, json{{"status", "done"}, {"priority", 3}}.dump())
          .second["ok"],
      true);
  const json listed = n.call("GET", "/api/todos", n.tokens.owner).second["todos"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "done");
  EXPECT_EQ(listed[0]["priority"], "medium");
  EXPECT_EQ(listed[0]["agent"], "sivo");
  EXPECT_EQ(n.call("GET", "/api/todos", n.tokens.guest).second["todos"], json::array())
      << "another account's list";
  EXPECT_EQ(n.call("DELETE", "/api/todos/" + id, n.tokens.guest).second["error"], "todo not found");
  EXPECT_EQ(n.call("DELETE", "/api/todos/" + id, n.tokens.owner).second["ok"], true);

  const std::string unreadable = R"([{"id":"todo_1","description":"kept by hand"}])";
  ASSERT_TRUE(write_node_setting(n.work.path() / "data" / "sivora.db", 1, "agent_todos", unreadable));
  EXPECT_EQ(n.call("GET", "/api/todos", n.tokens.owner).second["todos"], json::array());
  EXPECT_FALSE(
      n.call("POST", "/api/todos", n.tokens.owner, json{{"description", "x"}}.dump()).second.contains("ok"));
  EXPECT_EQ(read_node_column(n.work.path() / "data" / "sivora.db",
                             "SELECT value FROM settings WHERE key = 'agent_todos' AND user_id = 1")
                .at(0),
            unreadable);
}

// Edits and removals go by exact id: every item carrying the id is removed, a missing id changes
// nothing, and text members are taken as sent (white space and the empty text included).
TEST(AgentTodos, EditsAndRemovalsGoByExactIdAndTakeTextsAsSent) {
  ProactiveNode n;
  ASSERT_TRUE(n.start(0, {})) << (n.node ? n.node->output() : "");
  const auto db_path = n.work.path() / "data" / "sivora.db";
  auto item = [](const char* id, const char* what) {
    return json{{"id", id},          {"description", what}, {"priority", "low"},
                {"agent", "helper"}, {"status", "pending"}, {"created_at", 7}};
  };
  ASSERT_TRUE(write_node_setting(
      db_path, 1, "agent_todos",
      json::array({item("todo_7", "first"), item("todo_8", "kept"), item("todo_7", "twin")}).dump()));
  EXPECT_EQ(n.call("PUT", "/api/todos/todo_9", n.tokens.owner, json{{"status", "done"}}.dump()).second,
            (json{{"error", "todo not found"}}));
  EXPECT_EQ(n.call("PUT", "/api/todos/todo_", n.tokens.owner, json{{"status", "done"}}.dump()).second,
            (json{{"error", "todo not found"}}))
      << "a prefix of an id is not the id";
  EXPECT_EQ(n.call("PUT", "/api/todos/todo_8", n.tokens.owner, json{{"status", ""}, {"description", 5}}.dump())
                .second,
            (json{{"ok", true}}));
  EXPECT_EQ(n.call("DELETE", "/api/todos/todo_7", n.tokens.owner).second, (json{{"ok", true}}));
  EXPECT_EQ(n.call("DELETE", "/api/todos/todo_7", n.tokens.owner).second, (json{{"error", "todo not found"}}));
  const auto blank = n.call("POST", "/api/todos", n.tokens.owner, json{{"description", "   "}}.dump()).second;
  EXPECT_EQ(blank["ok"], true) << blank;
  const json listed = n.call("GET", "/api/todos", n.tokens.owner).second["todos"];
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0], (json{{"agent", "helper"},
                             {"created_at", 7},
                             {"description", "kept"},
                             {"id", "todo_8"},
                             {"priority", "low"},
                             {"status", ""}}));
  EXPECT_EQ(listed[1]["description"], "   ");
  EXPECT_EQ(listed[1]["id"], blank["id"]);
}

}  // namespace
}  // namespace sivo::e2e

// How a command between devices is read, what each outcome's receipt says, what a peer's answer
// means, and who may run what.
#include "api/mesh/remote_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::api::mesh_routes {
namespace {

using nlohmann::json;
using operator_::AppControlOutcome;
using Kind = AppControlOutcome::Kind;

json payload_of(const json& body) {
  auto parsed = parse_mesh_command(body);
  if (auto* cmd = std::get_if<ParsedCommand>(&parsed)) return cmd->envelope;
  return json{{"refused", std::get<CommandRefusal>(parsed).detail}};
}

TEST(MeshCommandParse, EachActionsRuleDecidesItsPayload) {
  struct Case {
    json body;
    json expected;
  };
  const auto action = [](json inner) { return json{{"type", "action"}, {"action", std::move(inner)}}; };
  const auto refused = [](const char* reason, const char* name) {
    return json{{"refused", {{"reason", reason}, {"action", name}}}};
  };
  const std::vector<Case> cases = {
      {{{"action", " app_set_theme "}, {"params", {{"theme", "dark"}}}},
       action({{"type", "set_theme"}, {"theme", "dark"}})},
      {{{"action", "app_set_theme"}, {"params", {{"theme", "Dark"}}}}, refused("bad_arguments", "app_set_theme")},
      {{{"action", "app_set_mascot"}, {"params", {{"mascot", " Cat "}}}},
       action({{"type", "set_mascot"}, {"mascot", "cat"}})},
      {{{"action", "app_navigate"}, {"params", {{"url", "HTTPS://example.org"}}}},
       refused("bad_arguments", "app_navigate")},
      {{{"action", "app_open_browser"}, {"params", {{"url", "HTTPS://example.org"}}}},
       action({{"type", "open_browser"}, {"url", "HTTPS://example.org"}})},
      {{{"action", "app_open_browser"}, {"params", {{"url", "weather today"}}}},
       action({{"type", "open_browser"}, {"url", "weather today"}})},
      {{{"action", "app_navigate"}, {"params", {{"url", "weather today"}}}}, refused("bad_arguments", "app_navigate")},
      {{{"action", "app_open_browser"}, {"params", {{"url", "file:///etc/passwd"}}}},
       refused("bad_arguments", "app_open_browser")},
      {{{"action", "app_open_settings"}}, action({{"type", "open_settings"}, {"section", "essentials"}})},
      {{{"action", "app_open_settings"}, {"params", {{"section", ""}}}},
       action({{"type", "open_settings"}, {"section", ""}})},
      {{{"action", "app_open_page"}, {"params", "chat"}}, refused("bad_arguments", "app_open_page")},
      {{{"action", "App_Set_Theme"}, {"params", {{"theme", "dark"}}}}, refused("unknown_action", "App_Set_Theme")},
      {{{"params", {{"theme", "dark"}}}}, refused("unknown_action", "")},
      {{{"action", "app_create_agent"}, {"params", {{"name", "Ada"}, {"role", "coder"}}}},
       action({{"type", "create_specialist"}, {"cfg", {{"name", "Ada"}, {"role", "coder"}}}})},
  };
  for (const Case& c : cases) EXPECT_EQ(payload_of(c.body), c.expected) << c.body.dump();
}

TEST(MeshCommandReceipt, EveryOutcomeKindHasItsWordAndDetails) {
  struct Case {
    AppControlOutcome outcome;
    json expected;
    std::string log;
  };
  const std::vector<Case> cases = {
      {{.kind = Kind::applied_by_window, .window = "chat page a", .text = "theme=dark"},
       {{"receipt", "completed"}, {"device", "A"}, {"window", "chat page a"}, {"state_version", "theme=dark"}},
       R"(Applied { window: "chat page a", state_version: "theme=dark" })"},
      {{.kind = Kind::not_applied_by_window, .window = "w", .text = "declined"},
       {{"receipt", "failed"}, {"device", "A"}, {"window", "w"}, {"reason", "declined"}},
       R"(Failed { window: "w", reason: "declined" })"},
      {{.kind = Kind::no_window}, {{"receipt", "rejected"}, {"device", "A"}, {"reason", "no_window"}}, "NoWindow"},
      {{.kind = Kind::not_confirmed, .count = 2, .waited_ms = 3500},
       {{"receipt", "unknown"}, {"device", "A"}, {"reason", "no_window_answered"}, {"windows", 2}, {"waited_ms", 3500}},
       "Unconfirmed { windows: 2, waited_ms: 3500 }"},
      {{.kind = Kind::stale_window, .window = "old", .generation = 7},
       {{"receipt", "unknown"}, {"device", "A"}, {"reason", "stale_window"}, {"window", "old"}, {"generation", 7}},
       R"(StaleWindow { window: "old", generation: 7 })"},
      {{.kind = Kind::applied_in_app, .text = "switched"},
       {{"receipt", "completed"}, {"device", "A"}, {"note", "switched"}},
       R"(DoneInBackend { note: "switched" })"},
      {{.kind = Kind::not_applied, .text = "no"}, {{"receipt", "failed"}, {"device", "A"}, {"reason", "no"}},
       R"(BackendRefused { reason: "no" })"},
      {{.kind = Kind::invalid_args, .text = "bad"},
       {{"receipt", "rejected"}, {"device", "A"}, {"reason", "invalid"}, {"detail", "bad"}},
       R"(Invalid { message: "bad" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_receipt(c.outcome, "A"), c.expected) << c.log;
    EXPECT_EQ(outcome_log_text(c.outcome), c.log);
  }
}

TEST(MeshCommandReceipt, TheAnswerCarriesTheDetailAndRejectedIsAConflict) {
  const http::Response rejected = command_receipt_response("rejected", json{{"reason", "no_window"}});
  EXPECT_EQ(rejected.status, 409);
  EXPECT_EQ(json::parse(rejected.body), (json{{"ok", false}, {"receipt", "rejected"}, {"reason", "no_window"}}));
  // A detail member named "ok" or "receipt" replaces the two.
  const http::Response odd = command_receipt_response("unknown", json{{"ok", false}, {"device", "B"}});
  EXPECT_EQ(odd.status, 200);
  EXPECT_EQ(json::parse(odd.body), (json{{"ok", false}, {"receipt", "unknown"}, {"device", "B"}}));
  EXPECT_EQ(command_receipt_response("completed", json::object()).status, 200);
}

TEST(MeshCommandReceipt, APeersAnswerWithoutAReceiptIsReadByItsStatus) {
  EXPECT_EQ(forwarded_receipt(200, json{{"receipt", "completed"}}), "completed");
  EXPECT_EQ(forwarded_receipt(409, json{{"receipt", "rejected"}}), "rejected");
  EXPECT_EQ(forwarded_receipt(200, json{{"ok", true}}), "unknown");
  EXPECT_EQ(forwarded_receipt(401, json::object()), "rejected");
  EXPECT_EQ(forwarded_receipt(500, json{{"receipt", 3}}), "rejected");
}

TEST(MeshCommandAllowed, OnlyAListedDeviceRunsItsListedActions) {
  const json allowed = read_allowed_commands(
      R"({"dev-b":["app_set_theme","no_such_action",4],"dev-c":"app_set_theme","dev-d":[]})");
  EXPECT_EQ(allowed, (json{{"dev-b", {"app_set_theme"}}}));
  EXPECT_TRUE(command_allowed(allowed, "dev-b", "app_set_theme"));
  EXPECT_FALSE(command_allowed(allowed, "dev-b", "app_navigate"));
  EXPECT_FALSE(command_allowed(allowed, "dev-c", "app_set_theme"));
  EXPECT_FALSE(command_allowed(allowed, "", "app_set_theme"));
  EXPECT_EQ(read_allowed_commands("not json"), json::object());
  EXPECT_EQ(read_allowed_commands(""), json::object());
}

TEST(MeshCommandAllowed, OpeningSomethingOrChangingTheAgentsAsksFirst) {
  for (const char* asks : {"app_navigate", "app_open_browser", "app_open_editor", "app_set_model", "app_create_agent"})
    EXPECT_TRUE(command_asks_first(asks)) << asks;
  for (const char* plain : {"app_set_theme", "app_set_accent", "app_open_page", "app_open_panel", "app_open_settings"})
    EXPECT_FALSE(command_asks_first(plain)) << plain;
}

}  // namespace
}  // namespace sivo::api::mesh_routes

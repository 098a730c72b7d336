// The integrations through the built binary, against stand-ins that check what the services
// check, in a network of the test's own: settings are answered masked and stored sealed, GitHub
// and Slack tokens are tested, a Telegram answer that is not "ok" and a WhatsApp 401 are
// failures, a gateway address on this machine is never called, and Home Assistant reports changed,
// unchanged, refused and unreachable from what it read.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "integrations_node.h"
#include "node_harness.h"
#include "private_network.h"

namespace sivo::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

void send_json(StubConnection& c, int status, const json& body) {
  c.send_response(status, "application/json", body.dump());
}

// Records every request it is sent.
struct Recorder {
  std::mutex mutex;
  std::vector<StubRequest> seen;
  void keep(const StubRequest& r) {
    std::lock_guard lock(mutex);
    seen.push_back(r);
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

// GitHub's /user: 403 without a User-Agent, 401 for a token it does not know.
StubHttpServer::Handler github(Recorder& rec) {
  return [&rec](const StubRequest& r, StubConnection& c) {
    rec.keep(r);
    if (r.target != "/user") return send_json(c, 404, {{"message", "Not Found"}});
    if (r.header("user-agent").empty())
      return send_json(c, 403, {{"message", "Request forbidden by administrative rules."}});
    // A reply whose login is no text: the answer shows it as given, and the token is not taken.
    if (r.header("authorization") == "Bearer ghp-odd") return send_json(c, 200, {{"login", 7}});
    if (r.header("authorization") != "Bearer ghp-good")
      return send_json(c, 401, {{"message", "Bad credentials"}});
    send_json(c, 200, {{"login", "octo"}, {"id", 1}});
  };
}

// Slack's auth.test: a wrong token is "invalid_auth" in a 200.
StubHttpServer::Handler slack() {
  return [](const StubRequest& r, StubConnection& c) {
    if (r.target != "/api/auth.test" || r.method != "POST") return send_json(c, 404, {{"ok", false}});
    if (r.header("authorization") != "Bearer xoxb-good")
      return send_json(c, 200, {{"ok", false}, {"error", "invalid_auth"}});
    send_json(c, 200, {{"ok", true}, {"team", "home"}});
  };
}

// The Bot API: the token in the path, its 401 body, and a chat it does not know.
StubHttpServer::Handler telegram(Recorder& rec) {
  return [&rec](const StubRequest& r, StubConnection& c) {
    rec.keep(r);
    if (r.target == "/bot123:good/getMe") return send_json(c, 200, {{"ok", true}, {"result", {{"id", 123}}}});
    if (r.target == "/bot123:good/getUpdates?offset=0&limit=10&timeout=5")
      return send_json(c, 200, {{"ok", true}, {"result", json::array({{{"update_id", 1}}, {{"update_id", 2}}})}});
    if (r.target != "/bot123:good/sendMessage")
      return send_json(c, 401, {{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}});
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("text")) return send_json(c, 400, {{"ok", false}});
    if (body.value("chat_id", "") != "42")
      return send_json(c, 200, {{"ok", false}, {"description", "Bad Request: chat not found"}});
    send_json(c, 200, {{"ok", true}, {"result", {{"message_id", 7}}}});
  };
}

// A WhatsApp gateway: the bearer token, POST /messages.
StubHttpServer::Handler whatsapp(Recorder& rec) {
  return [&rec](const StubRequest& r, StubConnection& c) {
    rec.keep(r);
    if (r.header("authorization") != "Bearer wa-good") return send_json(c, 401, {{"error", "unauthorized"}});
    if (r.target != "/messages" || r.method != "POST") return send_json(c, 404, {{"error", "no route"}});
    send_json(c, 200, {{"sent", true}});
  };
}

// Home Assistant: the bearer token, the states, and a light that switches.
struct HomeStandIn {
  std::mutex mutex;
  std::string kitchen = "off";
  bool config_fails = false;  // the configuration probe answers 503 while the states still come
  // A cover that opens a moment late: once opened, the next read still says closed.
  std::string hall = "closed";
  int hall_reads_until_open = -1;
  StubHttpServer::Handler handler() {
    return [this](const StubRequest& r, StubConnection& c) {
      if (r.header("authorization") != "Bearer ha-good")
        return send_json(c, 401, {{"message", "401: Unauthorized"}});
      std::lock_guard lock(mutex);
      if (r.method == "GET" && r.target == "/api/config" && config_fails)
        return send_json(c, 503, {{"message", "starting"}});
      if (r.method == "GET" && r.target == "/api/config")
        return send_json(c, 200, {{"version", "2026.12.1"}, {"location_name", "Home"}});
      if (r.method == "GET" && r.target == "/api/states")
        return send_json(c, 200,
                         json::array({{{"entity_id", "light.kitchen"}, {"state", kitchen}},
                                      {{"entity_id", "sensor.door"}, {"state", "closed"}}}));
      if (r.method == "GET" && r.target == "/api/states/light.kitchen")
        return send_json(c, 200, {{"entity_id", "light.kitchen"}, {"state", kitchen}});
      if (r.method == "GET" && r.target == "/api/states/cover.hall") {
        if (hall_reads_until_open == 0) hall = "open";
        if (hall_reads_until_open >= 0) --hall_reads_until_open;
        return send_json(c, 200, {{"entity_id", "cover.hall"}, {"state", hall}});
      }
      if (r.method == "POST" && r.target == "/api/services/cover/open_cover") {
        hall_reads_until_open = 1;
        return send_json(c, 200, json::array());
      }
      if (r.method == "POST" && r.target == "/api/services/light/turn_on") {
        kitchen = "on";
        return send_json(c, 200, json::array({{{"entity_id", "light.kitchen"}, {"state", "on"}}}));
      }
      if (r.method == "POST" && r.target == "/api/services/light/reload")
        return send_json(c, 200, json::array());
      send_json(c, 400, {{"message", "Service not found."}});
    };
  }
};

// The summary names the browser the read route would start: a stored name that is not installed
// gives way to the browser this machine has (here the one the node is told of).
TEST(Integrations, TheSummaryNamesTheBrowserThatWouldRun) {
  TempDir bin;
  const std::filesystem::path browser = bin.write("stand-in-browser", "#!/bin/sh\nexit 0\n");
  IntegrationsNode n;
  ASSERT_TRUE(n.start({{"SIVO_CHROMIUM_PATH", browser.string()}})) << (n.node ? n.node->output() : "");
  ASSERT_EQ(n.call("POST", "/api/integrations/settings", {{"chrome_path", "no-such-browser-here"}}).value("ok", false),
            true);
  const json summary = n.call("GET", "/api/integrations/config")["browser"];
  EXPECT_EQ(summary["chrome_path"], browser.string()) << summary;
  EXPECT_EQ(summary["auto_detected"], true) << summary;
  EXPECT_EQ(summary["configured"], true) << summary;
}

TEST(Integrations, SetOnceUsedByEveryRouteAgainstStandInsThatCheckWhatTheServicesCheck) {
  const std::string entered = enter_private_network(kPublicStandIn);
  ASSERT_TRUE(entered.empty()) << entered;
  Recorder github_seen, telegram_seen, whatsapp_seen, inside_seen;
  StubHttpServer github_site(github(github_seen));
  StubHttpServer slack_site(slack());
  StubHttpServer telegram_site(telegram(telegram_seen));
  to_public_side();
  StubHttpServer gateway(whatsapp(whatsapp_seen), 0, kPublicStandIn);
  to_node_side();
  // A gateway address on this machine: the node must never call it.
  StubHttpServer inside(whatsapp(inside_seen));
  HomeStandIn home;
  to_public_side();
  StubHttpServer home_site(home.handler(), 0, kPublicStandIn);
  to_node_side();
  auto origin = [](const StubHttpServer& s, const char* host = "127.0.0.1") {
    return "http://" + std::string(host) + ":" + std::to_string(s.port());
  };

  IntegrationsNode n;
  ASSERT_TRUE(n.start({{"SIVO_GITHUB_API_BASE", origin(github_site)},
                       {"SIVO_SMART_HOME_RECHECK_MS", "20"},
                       {"SIVO_SLACK_API_BASE", origin(slack_site)},
                       {"SIVO_TELEGRAM_API_BASE", origin(telegram_site)}}))
      << (n.node ? n.node->output() : "");

  // Nothing set: nothing configured, nothing called.
  EXPECT_EQ(n.call("GET", "/api/integrations/github/status")["configured"], false);
  EXPECT_EQ(github_seen.count(), 0u);
  EXPECT_EQ(n.call("GET", "/api/integrations/telegram/status"),
            (json{{"configured", false},
                  {"connected", false},
                  {"message", "Telegram bot token not configured"},
                  {"provider", "telegram"}}));
  EXPECT_EQ(telegram_seen.count(), 0u);
  EXPECT_EQ(n.call("GET", "/api/integrations/whatsapp/status"),
            (json{{"configured", false},
                  {"connected", false},
                  {"message", "WhatsApp API is not configured"},
                  {"provider", "whatsapp"}}));

  const json settings{
      {"telegram_bot_token", "123:good"},
      {"telegram_chat_id", "42"},
      {"whatsapp_api_url", origin(gateway, kPublicStandIn)},
      {"whatsapp_api_token", "wa-good"},
      {"slack_bot_token", "xoxb-good"},
      {"slack_default_channel", "#home"},
      {"github_token", " ghp-good "},
      {"homeassistant_url", origin(home_site, kPublicStandIn)},
      {"homeassistant_token", "ha-good"},
      {"mcp_config", json{{"servers", {{{"name", "notes"}, {"api_key", "mcp-secret"}}}}}.dump()}};
  const json saved = n.call("POST", "/api/integrations/settings", settings);
  ASSERT_EQ(saved.value("ok", false), true) << saved;
  const json view = n.call("GET", "/api/integrations/settings")["settings"];
  for (const char* secret :
       {"telegram_bot_token", "whatsapp_api_token", "slack_bot_token", "github_token", "homeassistant_token"})
    EXPECT_EQ(view[secret], "[REDACTED]") << secret;
  EXPECT_EQ(view["telegram_chat_id"], "42");
  EXPECT_EQ(view["mcp_config"].get<std::string>().find("mcp-secret"), std::string::npos) << view;
  const std::string row = read_node_column(n.work.path() / "data" / "sivora.db",
                                           "SELECT value FROM settings WHERE key = 'integrations_settings'")
                              .at(0);
  for (const char* clear : {"123:good", "wa-good", "xoxb-good", "ghp-good", "ha-good"})
    EXPECT_EQ(row.find(clear), std::string::npos) << clear << " is stored in clear";
  EXPECT_FALSE(n.node->output().find("123:good") != std::string::npos) << "a credential reached the log";
  // The masked view posted back keeps every credential.
  ASSERT_EQ(n.call("POST", "/api/integrations/settings", view).value("ok", false), true);
  const json summary = n.call("GET", "/api/integrations/config");
  EXPECT_EQ(summary["telegram"]["configured"], true) << summary;
  EXPECT_EQ(summary["whatsapp"]["configured"], true) << summary;
  EXPECT_EQ(summary["smart_home"]["configured"], true) << summary;
  EXPECT_EQ(summary["email"]["configured"], false) << summary;

  const json gh = n.call("GET", "/api/integrations/github/status");
  EXPECT_EQ(gh["connected"], true) << gh;
  EXPECT_EQ(gh["login"], "octo");
  const json sl = n.call("GET", "/api/integrations/slack/status");
  EXPECT_EQ(sl["connected"], true) << sl;
  EXPECT_EQ(sl["channel"], "#home");

  // The bot token is tested and the bot's waiting updates counted.
  EXPECT_EQ(n.call("GET", "/api/integrations/telegram/status"),
            (json{{"chat_id", "42"},
                  {"configured", true},
                  {"connected", true},
                  {"message", "Telegram connected"},
                  {"provider", "telegram"},
                  {"recent_updates", 2}}));
  EXPECT_EQ(n.call("POST", "/api/integrations/telegram/send", {{"text", "dinner is ready"}})["ok"], true);
  // The Bot API gets the body's `text` as written; no other member stands in for it.
  EXPECT_EQ(n.call("POST", "/api/integrations/telegram/send", {{"text", "  *six* o'clock "}})["ok"], true);
  {
    std::lock_guard lock(telegram_seen.mutex);
    ASSERT_FALSE(telegram_seen.seen.empty());
    EXPECT_EQ(json::parse(telegram_seen.seen.back().body, nullptr, false).value("text", ""), "  *six* o'clock ");
  }
  EXPECT_EQ(n.call("POST", "/api/integrations/telegram/send", {{"message", "not the member"}}),
            (json{{"error", "text is required"}, {"ok", false}}));
  const json whatsapp_sent =
      n.call("POST", "/api/integrations/whatsapp/send", {{"to", "+15550001"}, {"text", "hi"}});
  EXPECT_EQ(whatsapp_sent["ok"], true) << whatsapp_sent;
  // The message is read from `message`, which wins over `text` when both are given.
  const std::pair<json, std::string> sends[] = {
      {{{"to", "+15550001"}, {"message", "see you at six"}}, "see you at six"},
      {{{"to", "+15550001"}, {"text", "old name"}, {"message", "new name"}}, "new name"},
  };
  for (const auto& [send, delivered] : sends) {
    const json sent = n.call("POST", "/api/integrations/whatsapp/send", send);
    EXPECT_EQ(sent["ok"], true) << sent;
    std::lock_guard lock(whatsapp_seen.mutex);
    ASSERT_FALSE(whatsapp_seen.seen.empty());
    const json got = json::parse(whatsapp_seen.seen.back().body, nullptr, false);
    EXPECT_EQ(got.value("body", ""), delivered) << send;
    EXPECT_EQ(got.value("to", ""), "+15550001") << send;
  }
  // The gateway answers its bare address 404 with the good token: it is there.
  EXPECT_EQ(n.call("GET", "/api/integrations/whatsapp/status"),
            (json{{"api_url", origin(gateway, kPublicStandIn)},
                  {"configured", true},
                  {"connected", true},
                  {"message", "WhatsApp gateway reachable"},
                  {"provider", "whatsapp"}}));

  // Answers that are not a success are failures.
  ASSERT_EQ(n.call("POST", "/api/integrations/settings",
                   {{"telegram_chat_id", "999"},
                    {"whatsapp_api_token", "wa-bad"},
                    {"github_token", "ghp-bad"},
                    {"slack_bot_token", "xoxb-bad"}})
                .value("ok", false),
            true);
  const json no_chat = n.call("POST", "/api/integrations/telegram/send", {{"text", "x"}});
  EXPECT_EQ(no_chat["ok"], false);
  EXPECT_NE(no_chat.value("error", "").find("chat not found"), std::string::npos) << no_chat;
  ASSERT_EQ(n.call("POST", "/api/integrations/settings", {{"telegram_bot_token", "123:bad"}}).value("ok", false), true);
  const json unauthorised = n.call("GET", "/api/integrations/telegram/status");
  EXPECT_EQ(unauthorised["connected"], false) << unauthorised;
  EXPECT_EQ(unauthorised["message"], "Telegram auth test failed");
  EXPECT_EQ(unauthorised["recent_updates"], 0);
  const json refused =
      n.call("POST", "/api/integrations/whatsapp/send", {{"to", "+15550001"}, {"text", "hi"}});
  EXPECT_EQ(refused["ok"], false) << refused;
  EXPECT_EQ(refused.value("error", "").find("wa-bad"), std::string::npos) << "the token is in the error";
  EXPECT_EQ(n.call("GET", "/api/integrations/whatsapp/status")["message"], "WhatsApp gateway not reachable");
  EXPECT_EQ(n.call("GET", "/api/integrations/github/status"),
            (json{{"configured", true},
                  {"connected", false},
                  {"login", nullptr},
                  {"message", "GitHub token test failed"},
                  {"provider", "github"}}));
  EXPECT_EQ(n.call("GET", "/api/integrations/slack/status")["message"], "Slack auth test failed");
  ASSERT_EQ(n.call("POST", "/api/integrations/settings", {{"github_token", "ghp-odd"}}).value("ok", false),
            true);
  const json odd = n.call("GET", "/api/integrations/github/status");
  EXPECT_EQ(odd["connected"], false) << odd;
  EXPECT_EQ(odd["login"], 7) << odd;

  // A gateway on this machine is refused before any request.
  ASSERT_EQ(n.call("POST", "/api/integrations/settings",
                   {{"whatsapp_api_url", origin(inside)}, {"whatsapp_api_token", "wa-good"}})
                .value("ok", false),
            true);
  EXPECT_EQ(n.call("POST", "/api/integrations/whatsapp/send", {{"to", "+1"}, {"text", "x"}})["ok"], false);
  EXPECT_EQ(n.call("GET", "/api/integrations/whatsapp/status")["connected"], false);
  EXPECT_EQ(inside_seen.count(), 0u) << "the node called an address on this machine";

  // Home Assistant at the saved address: changed, then unchanged, refused, unreachable.
  const json status = n.call("GET", "/smart-home/status");
  EXPECT_EQ(status["connected"], true) << status;
  EXPECT_EQ(status["total_entities"], 2);
  EXPECT_EQ(status["ha_version"], "2026.12.1");
  {
    std::lock_guard lock(home.mutex);
    home.config_fails = true;
  }
  const json probe_failed = n.call("GET", "/smart-home/status");
  EXPECT_EQ(probe_failed["connected"], true) << probe_failed;
  EXPECT_EQ(probe_failed["ha_version"], "");
  EXPECT_EQ(probe_failed["message"],
            "Home Assistant state access worked, but /api/config returned 503 Service Unavailable");
  {
    std::lock_guard lock(home.mutex);
    home.config_fails = false;
  }
  const json on = n.call("POST", "/api/integrations/smarthome/command",
                         {{"domain", "light"}, {"service", "turn_on"}, {"entity_id", "light.kitchen"}});
  EXPECT_EQ(on["result"]["state"], "changed") << on;
  EXPECT_EQ(on["result"]["before"], "off");
  EXPECT_EQ(on["result"]["after"], "on");
  EXPECT_EQ(on["ok"], true);
  const json same = n.call("POST", "/api/integrations/smarthome/command",
                           {{"domain", "light"}, {"service", "reload"}, {"entity_id", "light.kitchen"}});
  EXPECT_EQ(same["result"]["state"], "unchanged") << same;
  EXPECT_EQ(same["result"]["detail"], "The home took light.reload and light.kitchen still reads on.");
  // A state that reads the same at once is read once more after a moment.
  const json late = n.call("POST", "/api/integrations/smarthome/command",
                           {{"domain", "cover"}, {"service", "open_cover"}, {"entity_id", "cover.hall"}});
  EXPECT_EQ(late["result"]["state"], "changed") << late;
  EXPECT_EQ(late["result"]["detail"], "cover.hall read closed before cover.open_cover and open after it.");
  const json bad = n.call("POST", "/api/integrations/smarthome/command",
                          {{"domain", "light"}, {"service", "explode"}, {"entity_id", "light.kitchen"}});
  EXPECT_EQ(bad["result"]["state"], "refused") << bad;
  EXPECT_EQ(bad["result"]["refusal"], "call_rejected");
  EXPECT_EQ(bad["ok"], false);
  const json states = n.call("POST", "/api/integrations/smarthome/states", json::object());
  EXPECT_EQ(states["states"].size(), 2u) << states;
  ASSERT_EQ(n.call("POST", "/api/integrations/settings",
                   {{"homeassistant_url", "http://" + std::string(kPublicStandIn) + ":1"}})
                .value("ok", false),
            true);
  const json away = n.call("POST", "/api/integrations/smarthome/command",
                           {{"domain", "light"}, {"service", "turn_on"}, {"entity_id", "light.kitchen"}});
  EXPECT_EQ(away["result"]["state"], "unreachable") << away;
  EXPECT_EQ(away.dump().find("ha-good"), std::string::npos);
}

}  // namespace
}  // namespace sivo::e2e

// The device routes through the built binary, against a lane that answers what each test scripts
// and records what it was asked: the ability a message names comes only from the offered names
// under the lane's enum schema (a link or a file never reaches the lane); the phone automation's
// step goes out under the `phone_action` schema and only for the owner; an ability's closing
// sentence lands in the caller's own conversation only; the phone policy answers anyone but only
// the owner's own machine updates the presence record the proactive settings show. The calendar
// lists the caller's own tasks in the node's local time zone and its active goals.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A lane that answers each completion with the reply of the first needle found in its messages'
// contents (else an empty object) and keeps every completion body held to a schema.
class NeedleLane {
 public:
  explicit NeedleLane(std::vector<std::pair<std::string, std::string>> replies) : replies_(std::move(replies)) {}
  uint16_t port() const { return server_.port(); }
  std::vector<json> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void answer(const testing::StubRequest& request, testing::StubConnection& c) {
    if (request.target == "/props") {
      c.send_response(200, "application/json", R"({"n_ctx":8192})");
      return;
    }
    if (request.method != "POST" || request.target != "/v1/chat/completions") {
      c.send_response(200, "application/json", R"({"status":"ok","data":[{"id":"standin.gguf"}]})");
      return;
    }
    const json body = json::parse(request.body, nullptr, false);
    std::string said = "{}";
    std::string prompt;
    if (body.contains("messages") && body["messages"].is_array())
      for (const json& m : body["messages"])
        if (m.contains("content") && m["content"].is_string()) prompt += m["content"].get<std::string>() + "\n";
    for (const auto& [needle, reply] : replies_)
      if (prompt.find(needle) != std::string::npos) {
        said = reply;
        break;
      }
    // Only requests held to a schema are the routes' own; the node's prompt warm-ups are not.
    if (body.is_object() && body.contains("response_format")) {
      std::lock_guard lock(mutex_);
      asked_.push_back(body);
    }
    c.send_response(
        200, "application/json",
        json{{"choices", {{{"message", {{"role", "assistant"}, {"content", said}}}}}}}.dump());
  }

  std::vector<std::pair<std::string, std::string>> replies_;
  std::mutex mutex_;
  std::vector<json> asked_;
  testing::StubHttpServer server_{
      [this](const testing::StubRequest& r, testing::StubConnection& c) { answer(r, c); }};
};

using Replies = std::vector<std::pair<std::string, std::string>>;

struct DeviceNode {
  TempDir work;
  NeedleLane lane;
  uint16_t port = free_port();
  std::unique_ptr<NodeProcess> node;
  std::string key;
  TwoAccountTokens tokens;

  explicit DeviceNode(Replies replies,
                      std::map<std::string, std::string> more = {})
      : lane(std::move(replies)) {
    const fs::path data = work.path() / "data";
    fs::create_directories(work.path() / "home");
    // The lane lends its last slot to decision reads, so they are asked there.
    more.emplace("HOME", (work.path() / "home").string());
    more.emplace("SIVO_OPERATOR_LLAMA_PORT", std::to_string(lane.port()));
    node = std::make_unique<NodeProcess>(headless_node_env(data, port, lane.port(), more), work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    EXPECT_TRUE(write_node_setting(data / "sivora.db", 1, "chat_slots", "2"));
    key = read_local_key(data);
    tokens = sign_in_owner_and_guest(port, node->output());
  }
  bool ready() const { return !key.empty() && !tokens.owner.empty() && !tokens.guest.empty(); }

  // As the owner's machine (the local key) when `token` is empty, with no credential for "-",
  // else with the bearer token.
  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& token,
                            const json& body = nullptr) const {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    if (token.empty())
      headers.emplace_back("X-Sivo-Local-Key", key);
    else if (token != "-")
      headers.emplace_back("Authorization", "Bearer " + token);
    auto reply = method == "GET" ? http_request(port, method, path, headers, 20s)
                                 : http_send(port, method, path, headers, body.dump(), 30s);
    if (!reply) return {0, json()};
    json parsed = json::parse(reply->body, nullptr, false);
    if (parsed.is_discarded()) parsed = reply->body;
    return {reply->status, parsed};
  }
};

TEST(DeviceRoutes, TheIntentIsAnOfferedNameOrNullAndLinksAndFilesNeverReachTheLane) {
  DeviceNode n(Replies{{"Their message:\nplease open the camera", R"(ok {"action":"open_camera"} )"},
                {"Their message:\nmake a note of the groceries", R"({"action":"Take_Note"})"},
                {"Their message:\nwhat is love", R"({"action":"none"})"},
                {"Their message:\nstart the blender", R"({"action":"start_blender"})"}});
  ASSERT_TRUE(n.ready()) << n.node->output();
  const json offered = json::array({"open_camera", "take_note", "none"});
  struct Case {
    const char* text;
    json action;
    bool reaches_lane;
  };
  const Case cases[] = {
      {"  please open the camera ", "open_camera", true},
      {"make a note of the groceries", nullptr, true},  // the name differs in letter case
      {"what is love", nullptr, true},                  // "none" is never a pick, even when offered
      {"start the blender", nullptr, true},             // a name the window did not offer
      {"open notes about https://example.org/x", nullptr, false},
      {"www.example.org open it", nullptr, false},
      {"open /home/me/shopping in notes", nullptr, false},
      {"   ", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t before = n.lane.asked().size();
    const auto [status, answer] =
        n.call("POST", "/api/intent/device", n.tokens.guest, json{{"text", c.text}, {"actions", offered}});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answer, (json{{"action", c.action}})) << n.node->output();
    EXPECT_EQ(n.lane.asked().size(), before + (c.reaches_lane ? 1 : 0));
  }
  EXPECT_EQ(n.call("POST", "/api/intent/device", n.tokens.guest, json{{"text", "open it"}, {"actions", json::array()}})
                .second,
            (json{{"action", nullptr}}));
  EXPECT_EQ(n.call("POST", "/api/intent/device", "-", json{{"text", "open it"}, {"actions", offered}}).first, 401);
  const std::vector<json> asked = n.lane.asked();
  ASSERT_FALSE(asked.empty());
  const json::json_pointer names("/response_format/json_schema/schema/properties/action/enum");
  ASSERT_TRUE(asked[0].contains(names)) << asked[0].dump();
  EXPECT_EQ(asked[0].at(names), json::array({"open_camera", "take_note", "none", "none"}));
  const std::string out = n.node->output();
  EXPECT_NE(out.find("[DeviceIntent] none: the message carries a link, and a link is something to read or watch"),
            std::string::npos);
  EXPECT_NE(out.find("[DeviceIntent] none: the message is work, not a device action"), std::string::npos);
  EXPECT_NE(out.find("[DeviceIntent] Some(\"open_camera\") for: please open the camera"), std::string::npos) << out;
}

TEST(DeviceRoutes, ThePhoneStepIsTheOwnersAndGoesOutUnderItsSchema) {
  DeviceNode n(Replies{{"PHONESTEP", R"({"do":"tap","index":3,"text":"OK"})"},
                {"PROSEPLEASE", "I would tap the blue button now"},
                {"NUMBERPLEASE", "42"}});
  ASSERT_TRUE(n.ready()) << n.node->output();
  EXPECT_EQ(n.call("POST", "/api/device/decide", "", json{{"prompt", "PHONESTEP screen: 1 OK 2 Cancel"}}).second,
            (json{{"action", {{"do", "tap"}, {"index", 3}, {"text", "OK"}}}}));
  EXPECT_EQ(n.call("POST", "/api/device/decide", n.tokens.owner, json{{"prompt", "NUMBERPLEASE"}}).second,
            (json{{"action", 42}}));
  EXPECT_EQ(n.call("POST", "/api/device/decide", "", json{{"prompt", "PROSEPLEASE"}}).second,
            (json{{"error", "the engine did not return an action"}, {"raw", "I would tap the blue button now"}}));
  const size_t before = n.lane.asked().size();
  EXPECT_EQ(n.call("POST", "/api/device/decide", "", json{{"prompt", "  "}}).second, (json{{"error", "no prompt"}}));
  // Another account, and a caller on this machine without the key, never reach the lane.
  EXPECT_NE(n.call("POST", "/api/device/decide", n.tokens.guest, json{{"prompt", "PHONESTEP"}}).first, 200);
  EXPECT_EQ(n.call("POST", "/api/device/decide", "-", json{{"prompt", "PHONESTEP"}}).first, 401);
  EXPECT_EQ(n.lane.asked().size(), before);
  const json first = n.lane.asked().at(0);
  EXPECT_EQ(first["response_format"]["json_schema"]["name"], "phone_action");
  EXPECT_EQ(first["response_format"]["json_schema"]["schema"]["properties"]["do"]["enum"],
            json::array({"tap", "type", "enter", "swipe", "back", "finished", "stuck"}));
  EXPECT_EQ(first["max_tokens"], 160);
  EXPECT_EQ(first["messages"], json::array({json{{"content", "PHONESTEP screen: 1 OK 2 Cancel"}, {"role", "user"}}}));
}

TEST(DeviceRoutes, TheClosingSentenceLandsOnlyInTheCallersOwnConversation) {
  DeviceNode n(Replies{{"ability: set_timer", R"({"said":"  The timer is set for five minutes.  "})"},
                {"ability: blank_said", R"({"said":"   "})"}});
  ASSERT_TRUE(n.ready()) << n.node->output();
  auto conversation = [&](const std::string& token) {
    return n.call("POST", "/api/conversations", token, json{{"title", "t"}}).second.value("id", int64_t{-1});
  };
  auto messages = [&](const std::string& token, int64_t cid) {
    const json listed = n.call("GET", "/api/conversations/" + std::to_string(cid) + "/messages", token).second;
    return listed.is_array() ? listed : listed.value("messages", json::array());
  };
  const int64_t mine = conversation(n.tokens.owner);
  ASSERT_GT(mine, 0);
  ASSERT_EQ(n.call("POST", "/api/conversations/" + std::to_string(mine) + "/messages", n.tokens.owner,
                   json{{"role", "user"}, {"content", "OWNERWORDS set a five minute timer"}})
                .second["ok"],
            true);

  // The guest names the owner's conversation: a sentence is written, but neither the owner's last
  // words reach the lane nor does the sentence reach the owner's history.
  const json report{{"action", "set_timer"}, {"argument", "5 min"}, {"cid", mine}, {"result", {{"ok", true}}}};
  const auto guest = n.call("POST", "/api/device_action_result", n.tokens.guest, report);
  EXPECT_EQ(guest.second, (json{{"ok", true}, {"said", "The timer is set for five minutes."}}));
  ASSERT_EQ(n.lane.asked().size(), 1u);
  EXPECT_EQ(n.lane.asked()[0]["messages"][1]["content"], "The person wrote:\n");
  EXPECT_EQ(messages(n.tokens.owner, mine).size(), 1u);

  // The owner's own report: the facts and the owner's last words go out, the sentence is stored.
  const auto own = n.call("POST", "/api/device_action_result", n.tokens.owner, report);
  EXPECT_EQ(own.second, (json{{"ok", true}, {"said", "The timer is set for five minutes."}}));
  const json asked = n.lane.asked().at(1);
  EXPECT_EQ(asked["messages"][1]["content"], "The person wrote:\nOWNERWORDS set a five minute timer");
  const std::string system = asked["messages"][0]["content"];
  EXPECT_NE(system.find("ability: set_timer\nargument: 5 min\ndevice: this device\nresult, as the device reported "
                        "it: {\"ok\":true}"),
            std::string::npos)
      << system;
  const json stored = messages(n.tokens.owner, mine);
  ASSERT_EQ(stored.size(), 2u) << stored;
  EXPECT_EQ(stored[1]["role"], "assistant");
  EXPECT_EQ(stored[1]["content"], "The timer is set for five minutes.");

  EXPECT_EQ(n.call("POST", "/api/device_action_result", n.tokens.owner, json{{"action", "  "}, {"cid", mine}}).second,
            (json{{"ok", false}, {"said", nullptr}}));
  EXPECT_EQ(n.call("POST", "/api/device_action_result", n.tokens.owner, json{{"action", "blank_said"}, {"cid", mine}})
                .second,
            (json{{"ok", true}, {"said", nullptr}}));
  EXPECT_EQ(messages(n.tokens.owner, mine).size(), 2u);
  EXPECT_EQ(n.call("POST", "/api/device_action_result", "-", report).first, 401);
}

TEST(DeviceRoutes, ThePhonePolicyAnswersAnyoneAndOnlyTheOwnersMachineSetsThePresence) {
  DeviceNode n(Replies{});
  ASSERT_TRUE(n.ready()) << n.node->output();
  const std::string hot = "/api/interaction/phone-policy?battery_pct=5&thermal=Hot&visibility=locked&ram_gb=nan";
  const auto anyone = n.call("GET", hot, "-");
  ASSERT_EQ(anyone.first, 200) << anyone.second;
  EXPECT_EQ(anyone.second["kind"], "sivo_phone_native_interaction_policy");
  EXPECT_EQ(anyone.second["always_on"]["power_mode"], "deep_sleep");
  EXPECT_EQ(anyone.second["device"]["ram_gb"], 6.0) << "a NaN counts as missing";
  const json before = n.call("GET", "/api/proactive/config", n.tokens.owner).second["power"];
  EXPECT_NE(before["mode"], "deep_sleep") << before;

  EXPECT_EQ(n.call("GET", hot, n.tokens.guest).first, 200);
  EXPECT_EQ(n.call("GET", "/api/proactive/config", n.tokens.owner).second["power"], before);

  ASSERT_EQ(n.call("GET", hot, "").first, 200);
  const json after = n.call("GET", "/api/proactive/config", n.tokens.owner).second["power"];
  EXPECT_EQ(after["mode"], "deep_sleep") << after;
  EXPECT_EQ(after["battery_pct"], 5.0);
  EXPECT_EQ(after["backgrounded"], true);
  EXPECT_EQ(after["suppress_nonurgent"], true);
}

TEST(DeviceRoutes, TheCalendarShowsTheCallersTasksInLocalTimeAndTheActiveGoals) {
  DeviceNode n(Replies{}, {{"TZ", "EET-2"}});
  ASSERT_TRUE(n.ready()) << n.node->output();
  const json tasks[] = {
      {{"name", "Call"}, {"schedule", "once:2031-03-01T10:00:00Z"}, {"prompt", "call mum DURATION_MIN=90"}},
      {{"name", "Far"}, {"schedule", "once:2031-03-01T10:00:00Z"}, {"prompt", "duration_min=4294967295"}},
      {{"name", "Standup"}, {"schedule", "0 9 * * *"}, {"prompt", "standup"}},
  };
  for (const json& t : tasks)
    ASSERT_TRUE(n.call("POST", "/api/tasks", n.tokens.owner, t).second.contains("id")) << t;
  ASSERT_TRUE(write_node_setting(n.work.path() / "data" / "sivora.db", 1, "goals",
                                 R"([{"status":"active","id":"g1","description":"Ship"},{"status":"paused"}])"));
  const auto [status, view] = n.call("GET", "/api/calendar", n.tokens.owner);
  ASSERT_EQ(status, 200);
  ASSERT_EQ(view["count"], 3) << view;
  json by_title = json::object();
  for (const json& e : view["events"]) by_title[e["title"].get<std::string>()] = e;
  EXPECT_EQ(by_title["Call"]["type"], "one_time");
  EXPECT_EQ(by_title["Call"]["start"], "2031-03-01T12:00:00+02:00");
  EXPECT_EQ(by_title["Call"]["end"], "2031-03-01T13:30:00+02:00");
  EXPECT_FALSE(by_title.contains("Far")) << "a duration past the last writable date is left out, not wrapped";
  EXPECT_EQ(by_title["Standup"]["type"], "recurring");
  EXPECT_EQ(by_title["Standup"]["duration_min"], 30);
  EXPECT_EQ(by_title["Ship"]["type"], "goal");
  EXPECT_EQ(by_title["Ship"]["priority"], 3);
  EXPECT_EQ(n.call("GET", "/api/calendar", n.tokens.guest).second, (json{{"count", 0}, {"events", json::array()}}));
  EXPECT_EQ(n.call("GET", "/api/calendar", "-").first, 401);
}

}  // namespace
}  // namespace sivo::e2e

// App control through the built binary: the operator run of "switch to dark mode" reaches the
// open chat socket of its account as a control frame, without a model call; the window claims it
// and reports through POST /api/app_control_result, and the run shows "APPLIED by the ...
// window". Without a window the run hears that none is connected; a window of an earlier run of
// the node is refused as stale. The result route answers only a signed-in caller of the request's
// own account.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/testing/websocket_test_client.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;

// The result text of every app-control call the node's runs showed in the panel, in order.
std::vector<std::string> app_control_results(const fs::path& data) {
  std::vector<std::string> out;
  for (const json& e : stored_operator_events(data, "tool_result")) {
    if (e.value("tool", "") != "app_control") continue;
    // The panel gets the result in the shape every tool result has: its text and its status.
    const json result = e.value("result", json());
    EXPECT_TRUE(result.is_object() && result.value("output", json()).is_string() &&
                result.value("status", json()).is_string())
        << e.dump();
    out.push_back(result.is_object() ? result.value("output", std::string()) : std::string());
  }
  return out;
}

// The first app-control frame the socket relays within the limit.
std::optional<json> read_control_frame(http::testing::WebSocketTestClient& socket,
                                       std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::optional<json> event = socket.read_json(500ms);
    if (event && event->is_object() && event->value("type", "") == "action" &&
        event->value("expects_ack", false))
      return event;
  }
  return std::nullopt;
}

TEST(AppControl, TheOpenWindowOfTheAccountAppliesTheOperatorsChange) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  // The run's model: it is asked what the request is, never for a turn with tools.
  ScriptedOperatorLane lane("scripted-operator", {},
                            {{"makes", "nothing"},
                             {"interactive", false},
                             {"changes_files", false},
                             {"needs_tools", true},
                             {"how_much", "small"},
                             {"answerable_from_the_message_alone", false},
                             {"say", "The app is dark now."}});
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  // Long enough for the test's window to answer over loopback, short enough for the silent cases.
  env["SIVO_APP_CONTROL_ACK_MS"] = "2500";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  ASSERT_FALSE(tokens.guest.empty());
  const OperatorNode n{port};
  const json provider = scripted_provider(lane.port(), "scripted-operator", "sk-app-control-e2e");
  ASSERT_EQ(n.call("POST", "/api/providers", tokens.owner, provider.dump()).first, 200);
  auto run_dark_mode = [&] {
    const auto queued =
        n.call("POST", "/api/operator", tokens.owner,
               json{{"task", "switch to dark mode"}, {"model", "remote/scripted-operator"}}.dump());
    EXPECT_EQ(queued.first, 200) << queued.second;
    return queued.second;
  };
  const std::string result = "/api/app_control_result";
  // Without a request id, either phase answers the same refusal.
  for (const char* phase : {"claim", "result"})
    EXPECT_EQ(
        n.call("POST", result, tokens.owner, json{{"phase", phase}, {"request_id", "  "}}.dump()).second,
        (json{{"ok", false}, {"reason", "no_request_id"}, {"run", false}}))
        << phase;
  // An id is taken whole, however long: one no window holds is unknown, and logged as sent.
  const std::string long_id(300, 'q');
  EXPECT_EQ(n.call("POST", result, tokens.owner, json{{"phase", "claim"}, {"request_id", long_id}}.dump()).second,
            (json{{"ok", false}, {"reason", "unknown"}, {"run", false}}));
  EXPECT_TRUE(node.wait_for_line("[AppControl] " + long_id + ": an unnamed window claimed -> Unknown", 10s))
      << node.output();

  // No window of the owner is open (the guest's socket is another account's): nobody to ask.
  {
    auto guest_window = http::testing::connect_websocket(port, "/api/chat/ws?token=" + tokens.guest);
    ASSERT_EQ(guest_window.status, 101) << guest_window.error;
    const auto [ended, done] = n.wait_job_end(run_dark_mode(), tokens.owner, 120s);
    ASSERT_TRUE(ended) << done << node.output();
    EXPECT_EQ(done.value("status", ""), "error") << done;
    const std::vector<std::string> seen = app_control_results(data);
    ASSERT_EQ(seen.size(), 1u) << node.output();
    EXPECT_TRUE(seen.back().starts_with("[app_set_theme] NOT APPLIED: no app window is connected"))
        << seen.back();
    EXPECT_FALSE(read_control_frame(*guest_window.client, 1s).has_value())
        << "another account's page is not told";
  }

  // The owner's window claims the frame and reports it applied; a stranger cannot touch it.
  {
    auto window = http::testing::connect_websocket(port, "/api/chat/ws?token=" + tokens.owner);
    ASSERT_EQ(window.status, 101) << window.error;
    const json queued = run_dark_mode();
    const std::optional<json> frame = read_control_frame(*window.client, 60s);
    ASSERT_TRUE(frame.has_value()) << node.output();
    EXPECT_EQ((*frame)["action"], (json{{"type", "set_theme"}, {"theme", "dark"}}));
    EXPECT_EQ((*frame)["surface"], "chat");
    const json claim = {{"request_id", (*frame)["request_id"]},
                        {"generation", (*frame)["generation"]},
                        {"window", "main chat"},
                        {"surface", "chat"},
                        {"phase", "claim"}};
    EXPECT_EQ(n.call("POST", result, "", claim.dump()).first, 401) << "no sign-in, no answer";
    EXPECT_EQ(n.call("POST", result, tokens.guest, claim.dump()).first, 403) << "another account's request";
    const auto claimed = n.call("POST", result, tokens.owner, claim.dump());
    EXPECT_EQ(claimed.second, (json{{"ok", true}, {"run", true}})) << claimed.second;
    json second = claim;
    second["window"] = "side window";
    EXPECT_EQ(n.call("POST", result, tokens.owner, second.dump()).second,
              (json{{"holder", "main chat"}, {"ok", true}, {"reason", "taken"}, {"run", false}}));
    json report = claim;
    report["phase"] = "result";
    report["applied"] = true;
    report["state_version"] = "theme=dark";
    EXPECT_EQ(n.call("POST", result, tokens.owner, report.dump()).second,
              (json{{"ok", true}, {"recorded", true}}));
    const auto [ended, done] = n.wait_job_end(queued, tokens.owner, 120s);
    ASSERT_TRUE(ended) << done << node.output();
    EXPECT_EQ(done.value("status", ""), "done") << done;
    const std::vector<std::string> seen = app_control_results(data);
    ASSERT_EQ(seen.size(), 2u) << node.output();
    EXPECT_EQ(
        seen.back(),
        "[app_set_theme] APPLIED by the main chat window: {\"theme\":\"dark\",\"type\":\"set_theme\"}. The "
        "window's state is now theme=dark. DONE - call task_complete now unless the user asked for more "
        "changes.");
    EXPECT_EQ(n.call("POST", result, tokens.owner, report.dump()).second,
              (json{{"ok", false}, {"reason", "unknown"}, {"recorded", false}}))
        << "a finished request takes no second report";
    EXPECT_NE(node.output().find(" main chat claimed -> Run"), std::string::npos);
    EXPECT_NE(node.output().find("[operator] DISPATCH -> deterministic_app_control: set_theme=dark"),
              std::string::npos);
    for (const json& body : lane.completions())
      EXPECT_FALSE(body.contains("tools")) << "no kernel turn: the command needs no model";

    // A window left open from an earlier run of the node answers with its old generation.
    const json queued_again = run_dark_mode();
    const std::optional<json> again = read_control_frame(*window.client, 60s);
    ASSERT_TRUE(again.has_value()) << node.output();
    const uint64_t old_generation = (*again)["generation"].get<uint64_t>() - 60'000;
    const json stale_claim = {{"request_id", (*again)["request_id"]},
                              {"generation", old_generation},
                              {"window", "yesterday's tab"},
                              {"phase", "claim"}};
    EXPECT_EQ(
        n.call("POST", result, tokens.owner, stale_claim.dump()).second,
        (json{{"generation", (*again)["generation"]}, {"ok", false}, {"reason", "stale"}, {"run", false}}));
    const auto [ended_again, done_again] = n.wait_job_end(queued_again, tokens.owner, 120s);
    ASSERT_TRUE(ended_again) << done_again << node.output();
    EXPECT_EQ(
        app_control_results(data).back(),
        "[app_set_theme] NOT APPLIED: the only window that answered (yesterday's tab) belongs to an earlier "
        "app session (generation " +
            std::to_string(old_generation) +
            "), so it was refused. Call task_complete and report that the open window is from a previous "
            "session and must be reloaded.");
  }
}

}  // namespace
}  // namespace sivo::e2e

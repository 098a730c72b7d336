// A model sentence with the real engine and the tiny model: "switch the chat model to tiny-llama"
// is read by the node itself, asked of the owner, switched through the node's one model switch
// (the one POST /api/models/switch runs) and reported done only once the chat lane it starts
// again serves the model and answers. The operator lane is the scripted stand-in, so the sentence
// itself needs no model; the chat lane is the node's own, started on the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(OperatorModelSwitchLive, ASentenceSwitchReportsDoneOnlyOnceTheChatLaneServesTheModel) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  TempDir work;
  const fs::path data = data_folder_with_tiny_model(work.path());
  operator_::testing::ScriptedOperatorLane scripted{"scripted.gguf", {}};
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t chat_lane = lanes::test_ports::quiet_free_port();
  auto env = operator_node_env(data, port, chat_lane);
  env["SIVO_OPERATOR_LLAMA_PORT"] = std::to_string(scripted.port());
  env["SIVO_DECISION_LANE_PORT"] = std::to_string(scripted.port());
  env["SIVO_LLAMA_SERVER_BIN"] = one_thread_engine(work.path(), short_replies()).string();
  env["HOME"] = (work.path() / "home").string();
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty()) << node.output();
  const OperatorNode api{port};
  auto served_models = [&] {
    const auto installed = api.call("GET", "/api/models/installed", owner);
    return installed.second.is_object() ? installed.second.value("served_models", json::array()) : json();
  };
  const json before = served_models();
  ASSERT_TRUE(before.is_array());
  EXPECT_EQ(std::find(before.begin(), before.end(), json("tiny-llama.gguf")), before.end())
      << "no chat lane runs before the switch: " << before;

  const auto queued = api.call(
      "POST", "/api/operator", owner,
      json{{"task", "switch the chat model to tiny-llama"}, {"model", "scripted.gguf"}, {"session_id", "sw"}}
          .dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  json pending;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto rows =
            read_node_column(data / "sivora.db",
                             "SELECT value FROM settings WHERE user_id = 1 AND key = 'op_approval_pending'");
        if (rows.empty()) return false;
        pending = json::parse(rows[0], nullptr, false);
        return pending.is_object() && pending.value("tool", "") == "model_switch";
      },
      60s))
      << node.output();
  EXPECT_EQ(pending["description"], "switch chat model lane(s) to tiny-llama.gguf");
  // Nothing starts before the yes.
  EXPECT_EQ(node.output().find("chat model changed -> reloading main lane"), std::string::npos);
  const auto answered =
      api.call("POST", "/api/operator/approval", owner,
               json{{"request_id", pending.value("request_id", "")}, {"decision", "allow_once"}}.dump());
  ASSERT_EQ(answered.first, 200) << answered.second;

  json status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = api.call("GET", "/api/operator/status?session_id=sw", owner).second;
        const std::string s = status.is_object() ? status.value("status", "") : "";
        return !s.empty() && s != "running" && s != "started" && s != "queued";
      },
      240s))
      << node.output();
  // The moment the run says done, the chat lane already serves the model.
  const json served = served_models();
  EXPECT_EQ(status.value("status", ""), "done") << status << node.output();
  EXPECT_NE(status.dump().find("the chat lane on port " + std::to_string(chat_lane) +
                               " serves tiny-llama.gguf and answers"),
            std::string::npos)
      << status;
  EXPECT_NE(std::find(served.begin(), served.end(), json("tiny-llama.gguf")), served.end()) << served;
  EXPECT_EQ(read_node_column(data / "sivora.db",
                             "SELECT value FROM settings WHERE user_id = 1 AND key = 'active_model'"),
            std::vector<std::string>{"tiny-llama.gguf"});
  EXPECT_TRUE(scripted.completions().empty()) << "the sentence asked no model";

  // The Models page's route switches through the same function: the operator's model is saved
  // for the operator lane's next start and the agent record follows.
  const auto routed = api.call("POST", "/api/models/switch", owner,
                               json{{"model_name", "tiny-llama.gguf"}, {"role", "operator"}}.dump());
  ASSERT_EQ(routed.first, 200) << routed.second;
  EXPECT_EQ(routed.second.value("lane", ""), "operator") << routed.second;
  EXPECT_EQ(read_node_column(data / "sivora.db",
                             "SELECT value FROM settings WHERE user_id = 1 AND key = 'operator_model'"),
            std::vector<std::string>{"tiny-llama.gguf"});
}

}  // namespace
}  // namespace sivo::e2e

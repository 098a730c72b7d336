// A model sentence whose chat lane cannot start: the engine the node launches exits before it
// serves a token, and the sentence ends in an error that says so, not in "done". The operator lane
// is the scripted stand-in, so the sentence itself needs no model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "lanes/testing/lane_test_ports.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(OperatorModelSwitch, AChatLaneThatDiesWhileLoadingEndsTheSwitchInAnError) {
  TempDir work;
  const fs::path data = work.path() / "data";
  fs::create_directories(data / "models");
  std::ofstream(data / "models" / "broken-chat.gguf", std::ios::binary) << "GGUF not a real model";
  // An engine that starts, holds its port for a moment and exits without ever serving.
  const fs::path engine = work.path() / "dying-engine.sh";
  std::ofstream(engine) << "#!/bin/sh\nsleep 2\nexit 3\n";
  fs::permissions(engine, fs::perms::owner_all);
  operator_::testing::ScriptedOperatorLane scripted{"scripted.gguf", {}};
  const uint16_t port = free_port();
  const uint16_t chat_lane = lanes::test_ports::quiet_free_port();
  auto env = operator_node_env(data, port, chat_lane);
  env["SIVO_OPERATOR_LLAMA_PORT"] = std::to_string(scripted.port());
  env["SIVO_DECISION_LANE_PORT"] = std::to_string(scripted.port());
  env["SIVO_LLAMA_SERVER_BIN"] = engine.string();
  env["HOME"] = (work.path() / "home").string();
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty()) << node.output();
  const OperatorNode api{port};

  const auto queued = api.call(
      "POST", "/api/operator", owner,
      json{{"task", "switch the chat model to broken-chat"}, {"model", "scripted.gguf"}, {"session_id", "sw"}}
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
      90s))
      << node.output();
  EXPECT_NE(status.value("status", ""), "done") << status << node.output();
  EXPECT_NE(status.dump().find("Model switch failed: chat: switched, but the chat lane on port " +
                               std::to_string(chat_lane) + " stopped while loading broken-chat.gguf"),
            std::string::npos)
      << status << node.output();
  // The setting is the person's choice and stays; the lane's failure is what the run reports.
  EXPECT_EQ(read_node_column(data / "sivora.db",
                             "SELECT value FROM settings WHERE user_id = 1 AND key = 'active_model'"),
            std::vector<std::string>{"broken-chat.gguf"});
}

}  // namespace
}  // namespace sivo::e2e

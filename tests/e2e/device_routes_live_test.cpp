// The device intent and the closing sentence of an ability with the real engine and the set-up's
// tiny model, serving as the lane the node's decision reads go to when the chat lane keeps its one
// slot: the lane answers under each route's schema, the intent is one of the offered names or
// null, and a sentence lands in the caller's own conversation only.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::pair<int, json> call(uint16_t port, const std::string& method, const std::string& path,
                          const std::string& token, const json& body = nullptr) {
  const std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"},
                                                                 {"Authorization", "Bearer " + token}};
  auto reply = method == "GET" ? http_request(port, method, path, headers, 60s)
                               : http_send(port, method, path, headers, body.dump(), 120s);
  if (!reply) return {0, json()};
  json parsed = json::parse(reply->body, nullptr, false);
  return {reply->status, parsed};
}

// The set-up's engine with the tiny model on `port`, one thread, replies bounded by the engine's
// default grammar (a request's own schema wins); stopped with the test.
class TinyEngine {
 public:
  explicit TinyEngine(uint16_t port) {
    std::vector<std::string> args = {lanes::lane_assets::llama_server_for_tests().string(),
                                     "-m", lanes::lane_assets::tiny_model_for_tests().string(),
                                     "--port", std::to_string(port), "--host", "127.0.0.1", "-t", "1",
                                     "-c", "4096", "-np", "1"};
    for (auto& a : short_replies()) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &quiet, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&quiet);
  }
  ~TinyEngine() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

json messages_of(uint16_t port, const std::string& token, int64_t cid) {
  const json listed = call(port, "GET", "/api/conversations/" + std::to_string(cid) + "/messages", token).second;
  return listed.is_array() ? listed : listed.value("messages", json::array());
}

TEST(DeviceRoutesLive, TheTinyLaneAnswersUnderEachRoutesSchema) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  TempDir work;
  const fs::path data = data_folder_with_tiny_model(work.path());
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t sibling = lanes::test_ports::quiet_free_port();
  TinyEngine engine(sibling);
  ASSERT_TRUE(engine.started());
  ASSERT_TRUE(wait_until(
      [&] {
        auto r = http_get(sibling, "/health", 3s);
        return r && r->status == 200;
      },
      120s));
  NodeProcess node(headless_node_env(data, port, lanes::test_ports::quiet_free_port(),
                                     {{"SIVO_OPERATOR_LLAMA_PORT", std::to_string(sibling)},
                                      {"SIVO_DECISION_TIMEOUT_SECS", "60"},
                                      {"SIVO_PROFILE_DIR", (data.parent_path() / "home").string()}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty() || tokens.guest.empty()) << node.output();

  const json offered = json::array({"open_camera", "take_note"});
  const auto intent = call(port, "POST", "/api/intent/device", tokens.guest,
                           json{{"text", "please open the camera"}, {"actions", offered}});
  ASSERT_EQ(intent.first, 200);
  const json picked = intent.second["action"];
  EXPECT_TRUE(picked.is_null() || picked == "open_camera" || picked == "take_note") << intent.second;
  EXPECT_TRUE(node.wait_for_line(" for: please open the camera", 5s)) << node.output();
  EXPECT_EQ(node.output().find("[DeviceIntent] lane failed"), std::string::npos) << node.output();

  const int64_t mine =
      call(port, "POST", "/api/conversations", tokens.owner, json{{"title", "t"}}).second.value("id", int64_t{-1});
  ASSERT_GT(mine, 0);
  ASSERT_EQ(call(port, "POST", "/api/conversations/" + std::to_string(mine) + "/messages", tokens.owner,
                 json{{"role", "user"}, {"content", "set a five minute timer"}})
                .second["ok"],
            true);
  const json report{{"action", "set_timer"}, {"cid", mine}, {"result", {{"ok", true}}}};
  const auto foreign = call(port, "POST", "/api/device_action_result", tokens.guest, report);
  ASSERT_EQ(foreign.first, 200);
  EXPECT_EQ(foreign.second["ok"], true);
  EXPECT_EQ(messages_of(port, tokens.owner, mine).size(), 1u) << "another account's report writes nothing here";

  const auto own = call(port, "POST", "/api/device_action_result", tokens.owner, report);
  ASSERT_EQ(own.first, 200);
  EXPECT_EQ(own.second["ok"], true);
  EXPECT_TRUE(node.wait_for_line("[DeviceAction] set_timer reported {\"ok\":true} -> ", 5s)) << node.output();
  EXPECT_EQ(node.output().find("[DeviceAction] no closing sentence written"), std::string::npos) << node.output();
  const json stored = messages_of(port, tokens.owner, mine);
  if (own.second["said"].is_string()) {
    ASSERT_EQ(stored.size(), 2u) << stored;
    EXPECT_EQ(stored[1]["role"], "assistant");
    EXPECT_EQ(stored[1]["content"], own.second["said"]);
  } else {
    EXPECT_EQ(stored.size(), 1u) << "no sentence, nothing stored";
  }
}

}  // namespace
}  // namespace sivo::e2e

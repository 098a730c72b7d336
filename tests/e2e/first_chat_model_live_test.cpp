// A fresh node's first start with SIVO_FIRST_START_CHAT_MODEL on and no chat model of its own:
// it takes the set-up's converted SmolLM2 from the engine cache, records it as the chat model,
// starts its lane and answers "What is the capital of France?" with Paris; where the cache holds
// the larger user's model as well, that one is adopted; with no set-up model in
// the cache it downloads the registry's chat model from the hub (the stand-in) on the store's
// checked download, its progress in the log, and starts the lane on that file.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/engine_cache.h"
#include "hub_standin.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::vector<std::string> chosen_model(const fs::path& data) {
  return read_node_column(data / "sivora.db", "SELECT value FROM settings WHERE key = 'active_model'");
}

void stop(NodeProcess& node) {
  ::kill(node.pid(), SIGTERM);
  node.wait_exit(60s);
}

TEST(FirstStartChatModelLive, AFreshNodeTakesTheSetupsChatModelAndAnswersWithIt) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  // The node looks in the engine cache under HOME, where the set-up writes the model.
  const fs::path cached = lanes::lane_assets::llama_cache_dir() / "models" / kSetupChatModelFile;
  ASSERT_TRUE(fs::exists(cached)) << cached << " missing - run scripts/setup";
  TempDir work;
  const fs::path home = home_with_setup_models(work.path(), {{kSetupChatModelFile, cached}});
  const fs::path data = work.path() / "data";
  fs::create_directories(data);
  const uint16_t port = lanes::test_ports::quiet_free_port();
  const uint16_t lane = lanes::test_ports::quiet_free_port();
  // Greedy with a fixed seed: the same answer every run.
  const fs::path engine = one_thread_engine(work.path(), {"--top-k", "1", "--seed", "42"});
  const std::map<std::string, std::string> settings = {{"SIVO_LLAMA_SERVER_BIN", engine.string()},
                                                       {"SIVO_FIRST_START_CHAT_MODEL", "1"},
                                                       {"HOME", home.string()}};
  NodeProcess node(headless_node_env(data, port, lane, settings), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  ASSERT_TRUE(node.wait_for_line(
      std::string("First start: the chat lane is starting on ") + kSetupChatModelFile, 60s))
      << node.output();
  ASSERT_TRUE(wait_until([&] { return lane_reported_ready(port, lane); }, 240s)) << node.output();
  EXPECT_EQ(fs::file_size(data / "models" / kSetupChatModelFile), fs::file_size(cached));
  EXPECT_EQ(chosen_model(data), std::vector<std::string>{kSetupChatModelFile});

  const std::string key = read_local_key(data);
  const auto made = post_json_with_local_key(port, key, "/api/conversations", R"({"title":"first start"})");
  ASSERT_TRUE(made && made->status < 300) << (made ? made->body : "no answer");
  const int64_t cid = json::parse(made->body).value("id", int64_t{0});
  ASSERT_GT(cid, 0) << made->body;
  const json body = {{"conversation_id", cid},
                     {"request_id", "first-start-1"},
                     {"messages", {{{"role", "user"}, {"content", "What is the capital of France?"}}}}};
  const auto reply =
      http_send(port, "POST", "/api/chat/stream",
                {{"x-sivo-local-key", key}, {"Content-Type", "application/json"}}, body.dump(), 240s);
  ASSERT_TRUE(reply.has_value()) << node.output();
  ASSERT_EQ(reply->status, 200) << reply->body;
  std::string answer, model;
  std::istringstream lines(reply->body);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("data: ")) continue;
    const json event = json::parse(line.substr(6), nullptr, false);
    if (!event.is_object()) continue;
    if (event.value("type", "") == "token" && event["content"].is_string()) answer += event["content"];
    if (event.value("type", "") == "usage") model = event.value("model", "");
  }
  EXPECT_NE(answer.find("Paris"), std::string::npos) << reply->body;
  EXPECT_EQ(model, kSetupChatModelFile) << reply->body;
  stop(node);

  // The next start has its model: nothing is adopted again, the choice stands.
  NodeProcess again(headless_node_env(data, port, lane, settings), work.path());
  ASSERT_TRUE(again.wait_for_line("[Sivo Server] Headless node running", 30s)) << again.output();
  stop(again);
  EXPECT_EQ(count_of(again.output(), "First start:"), 0u) << again.output();
  EXPECT_EQ(chosen_model(data), std::vector<std::string>{kSetupChatModelFile});
}

// `make run` sets a machine up with SmolLM2-360M-Instruct, or with SmolLM2-1.7B-Instruct at 4 bits
// where it has the memory, beside the tests' 135M one; a person's first start takes the largest the
// cache holds. The lane is only shown to load what was adopted (the tiny model stands in for the
// larger files' contents: what it answers is not judged here).
TEST(FirstStartChatModelLive, WithBothSetupModelsTheUsersLargerOneIsAdopted) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  const fs::path small = lanes::lane_assets::llama_cache_dir() / "models" / kSetupChatModelFile;
  ASSERT_TRUE(fs::exists(small)) << small << " missing - run scripts/setup";
  const fs::path stand_in = lanes::lane_assets::tiny_model_for_tests();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, fs::path>> cache;
    const char* adopted;
  };
  const std::vector<Case> cases = {
      {"the 360M beside the 135M",
       {{kSetupChatModelFile, small}, {kSetupUserChatModelFile, stand_in}},
       kSetupUserChatModelFile},
      {"the 1.7B beside both",
       {{kSetupChatModelFile, small}, {kSetupUserChatModelFile, small}, {kSetupLargeChatModelFile, stand_in}},
       kSetupLargeChatModelFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const fs::path home = home_with_setup_models(work.path(), c.cache);
    const fs::path data = work.path() / "data";
    fs::create_directories(data);
    const uint16_t port = lanes::test_ports::quiet_free_port();
    const uint16_t lane = lanes::test_ports::quiet_free_port();
    NodeProcess node(headless_node_env(data, port, lane,
                                       {{"SIVO_LLAMA_SERVER_BIN", one_thread_engine(work.path()).string()},
                                        {"SIVO_FIRST_START_CHAT_MODEL", "1"},
                                        {"HOME", home.string()}}),
                     work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    ASSERT_TRUE(node.wait_for_line(std::string("First start: the chat lane is starting on ") + c.adopted, 60s))
        << node.output();
    ASSERT_TRUE(wait_until([&] { return lane_reported_ready(port, lane); }, 120s)) << node.output();
    EXPECT_EQ(chosen_model(data), std::vector<std::string>{c.adopted});
    EXPECT_EQ(read_file_bytes(data / "models" / c.adopted), read_file_bytes(stand_in));
    for (const auto& [name, from] : c.cache) {
      EXPECT_TRUE(name == c.adopted || !fs::exists(data / "models" / name)) << name;
    }
    stop(node);
  }
}

// A first start against the stand-in hub with `registry` in place of the compiled-in one, from an
// engine cache with no set-up model (`extra` adds to the node's environment).
struct HubFirstStart {
  TempDir work;
  fs::path data = work.path() / "data";
  fs::path home = work.path() / "home";
  uint16_t port = lanes::test_ports::quiet_free_port();
  uint16_t lane = lanes::test_ports::quiet_free_port();
  std::unique_ptr<NodeProcess> node;
  HubFirstStart(const json& registry, const testing::HubStandin& hub, std::map<std::string, std::string> extra = {}) {
    const fs::path registry_file = work.path() / "smart_defaults.json";
    std::ofstream(registry_file) << registry.dump(2);
    fs::create_directories(data);
    fs::create_directories(home);
    std::map<std::string, std::string> env = {{"SIVO_LLAMA_SERVER_BIN", one_thread_engine(work.path()).string()},
                                              {"SIVO_FIRST_START_CHAT_MODEL", "1"},
                                              {"SIVO_HUB_ORIGIN", hub.origin()},
                                              {"SIVO_SMART_DEFAULTS_REGISTRY", registry_file.string()},
                                              {"HOME", home.string()}};
    env.merge(extra);
    node = std::make_unique<NodeProcess>(headless_node_env(data, port, lane, env), work.path());
  }
};

TEST(FirstStartChatModelLive, WithoutTheSetupsModelTheRegistrysChatModelIsDownloadedFromTheHub) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  const std::string model = read_file_bytes(lanes::lane_assets::tiny_model_for_tests());
  ASSERT_FALSE(model.empty());
  testing::HubStandin hub;
  hub.add_file("tester/first-chat-GGUF", "first-chat-Q4_0.gguf", model);

  // The compiled-in registry with its smallest chat model pointed at the stand-in's file.
  std::ifstream bundled(fs::path(SIVO_SOURCE_DIR) / "src" / "api" / "models" / "resources" /
                        "smart_defaults.json");
  json registry = json::parse(bundled);
  json* smallest = nullptr;
  for (json& m : registry["models"])
    if (m["role"] == "chat" && (!smallest || m["min_ram_mb"] < (*smallest)["min_ram_mb"])) smallest = &m;
  ASSERT_NE(smallest, nullptr);
  (*smallest)["hf_repo"] = "tester/first-chat-GGUF";
  (*smallest)["filename"] = "first-chat-Q4_0.gguf";
  HubFirstStart start(registry, hub);
  NodeProcess& node = *start.node;
  const fs::path& data = start.data;
  const uint16_t port = start.port, lane = start.lane;
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  ASSERT_TRUE(node.wait_for_line("First start: first-chat-Q4_0.gguf is downloaded and checked", 60s))
      << node.output();
  EXPECT_TRUE(node.wait_for_line("First start: first-chat-Q4_0.gguf 0%", 1s)) << node.output();
  ASSERT_TRUE(wait_until([&] { return lane_reported_ready(port, lane); }, 120s)) << node.output();
  EXPECT_EQ(read_file_bytes(data / "models" / "first-chat-Q4_0.gguf"), model);
  EXPECT_EQ(chosen_model(data), std::vector<std::string>{"first-chat-Q4_0.gguf"});
  EXPECT_FALSE(fs::exists(data / "models" / "first-chat-Q4_0.gguf.tmp"));
  stop(node);
}

// The compiled-in registry, its chat models in the order the first start tries them (the least
// memory first), each pointed at a repository of the stand-in hub.
json registry_with_standin_chat_models(std::vector<std::string>& repos) {
  std::ifstream bundled(fs::path(SIVO_SOURCE_DIR) / "src" / "api" / "models" / "resources" /
                        "smart_defaults.json");
  json registry = json::parse(bundled);
  std::vector<json*> chat;
  for (json& m : registry["models"])
    if (m["role"] == "chat") chat.push_back(&m);
  std::ranges::stable_sort(chat, {}, [](const json* m) { return (*m)["min_ram_mb"].get<uint64_t>(); });
  for (size_t i = 0; i < chat.size(); ++i) {
    (*chat[i])["hf_repo"] = "tester/chat-" + std::to_string(i) + "-GGUF";
    (*chat[i])["filename"] = "chat-" + std::to_string(i) + "-Q4_0.gguf";
    repos.push_back((*chat[i])["hf_repo"]);
  }
  return registry;
}

// The events of a chat stream's body.
std::vector<json> stream_events(const std::string& body) {
  std::vector<json> events;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("data: ")) continue;
    json event = json::parse(line.substr(6), nullptr, false);
    if (event.is_object()) events.push_back(std::move(event));
  }
  return events;
}

// The hub does not give the registry's first chat model (403): the node says so in its log and
// takes the next registry model the hub gives.
TEST(FirstStartChatModelLive, AModelTheHubRefusesIsToldAndTheNextOneIsTaken) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  const std::string model = read_file_bytes(lanes::lane_assets::tiny_model_for_tests());
  ASSERT_FALSE(model.empty());
  std::vector<std::string> repos;
  const json registry = registry_with_standin_chat_models(repos);
  ASSERT_GE(repos.size(), 2u);
  testing::HubStandin hub;
  hub.forbid_repo(repos[0]);
  hub.add_file(repos[1], "chat-1-Q4_0.gguf", model);
  HubFirstStart start(registry, hub);
  NodeProcess& node = *start.node;
  const fs::path& data = start.data;
  const uint16_t port = start.port, lane = start.lane;
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  ASSERT_TRUE(node.wait_for_line("First start: chat-1-Q4_0.gguf is downloaded and checked", 60s))
      << node.output();
  const std::string log = node.output();
  EXPECT_NE(log.find("First start: chat-0-Q4_0.gguf of " + repos[0] + " could not be downloaded: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("403"), std::string::npos) << "the hub's answer is told:\n" << log;
  EXPECT_NE(log.find("First start: took chat-1-Q4_0.gguf from " + repos[1] + " instead"), std::string::npos)
      << log;
  ASSERT_TRUE(wait_until([&] { return lane_reported_ready(port, lane); }, 120s)) << node.output();
  EXPECT_EQ(chosen_model(data), std::vector<std::string>{"chat-1-Q4_0.gguf"});
  EXPECT_FALSE(fs::exists(data / "models" / "chat-0-Q4_0.gguf"));
  stop(node);
}

// No registry model comes from the hub: the person's chat turn is told that no chat model is
// installed, what failed (the hub's 403) and what to do, never which unchosen model's port was
// silent.
TEST(FirstStartChatModelLive, WhenTheHubGivesNoModelTheChatSaysWhatFailedAndWhatToDo) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  std::vector<std::string> repos;
  const json registry = registry_with_standin_chat_models(repos);
  testing::HubStandin hub;
  for (const std::string& repo : repos) hub.forbid_repo(repo);
  HubFirstStart start(registry, hub, {{"SIVO_LOCAL_LANE_RELOAD_WAIT_SECS", "5"}});
  NodeProcess& node = *start.node;
  const fs::path& data = start.data;
  const uint16_t port = start.port;
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  ASSERT_TRUE(node.wait_for_line("First start: no chat model could be installed", 60s)) << node.output();
  EXPECT_TRUE(chosen_model(data).empty());

  const std::string key = read_local_key(data);
  const auto made = post_json_with_local_key(port, key, "/api/conversations", R"({"title":"no model"})");
  ASSERT_TRUE(made && made->status < 300) << (made ? made->body : "no answer");
  const int64_t cid = json::parse(made->body).value("id", int64_t{0});
  const json body = {{"conversation_id", cid},
                     {"request_id", "no-model-1"},
                     {"messages", {{{"role", "user"}, {"content", "Hello there"}}}}};
  const auto reply =
      http_send(port, "POST", "/api/chat/stream",
                {{"x-sivo-local-key", key}, {"Content-Type", "application/json"}}, body.dump(), 120s);
  ASSERT_TRUE(reply.has_value()) << node.output();
  std::optional<json> error;
  for (const json& event : stream_events(reply->body))
    if (event.value("type", "") == "error") error = event;
  ASSERT_TRUE(error) << reply->body;
  EXPECT_EQ((*error)["code"], "NO_CHAT_MODEL") << error->dump() << "\n" << node.output();
  const std::string said = (*error)["content"];
  const std::vector<std::string> parts = {"No chat model is installed", "chat-0-Q4_0.gguf of " + repos[0],
                                          "403", "scripts/setup --user-model", "Settings → Models"};
  for (const std::string& part : parts)
    EXPECT_NE(said.find(part), std::string::npos) << part << " in: " << said;
  EXPECT_EQ(said.find("Nothing answered at"), std::string::npos) << said;
  stop(node);
}

}  // namespace
}  // namespace sivo::e2e

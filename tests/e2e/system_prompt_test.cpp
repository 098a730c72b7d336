// The system prompt a model receives through the built binary: the assistant's identity from the
// data folder's policy files, the security contract, and the facts on what answers the
// conversation, each found in the system message that reaches a stand-in provider, first in the
// request.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

TEST(SystemPromptSources, TheModelReceivesIdentityContractAndAnsweringFacts) {
  RecordingStandInProvider provider("Hello.");

  TempDir work;
  const fs::path data = work.path() / "data";
  fs::create_directories(data / "agents" / "sivo");
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(data / "agents" / "sivo" / "SOUL.md") << "You are Sivo, set up for the prompt check.";
  std::ofstream(data / "USER.md") << "Keeps bees on the roof\n";

  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, free_port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string local_key = read_local_key(data);
  auto post = [&](const std::string& path, const json& body) {
    return post_json_with_local_key(port, local_key, path, body.dump());
  };
  auto saved = post_json_with_local_key(port, local_key, "/api/providers",
                                        stand_in_provider_body(provider.port(), "sk-prompt-e2e"));
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : node.output());
  auto created = post("/api/conversations", json{{"title", "prompt"}});
  ASSERT_TRUE(created && created->status == 200);
  const int64_t cid = json::parse(created->body)["id"].get<int64_t>();
  auto streamed = post("/api/chat/stream", json{{"conversation_id", cid},
                                                {"model", "standin/m1"},
                                                {"messages",
                                                 {{{"role", "system"}, {"content", "Client rule."}},
                                                  {{"role", "user"}, {"content", "Hello there"}}}}});
  ASSERT_TRUE(streamed && streamed->status == 200) << node.output();

  std::string body;
  {
    const auto bodies = provider.bodies();
    ASSERT_FALSE(bodies.empty()) << node.output();
    body = bodies.back();
  }
  const json request = json::parse(body, nullptr, false);
  ASSERT_TRUE(request.is_object() && request["messages"].is_array() && !request["messages"].empty()) << body;
  const json& first = request["messages"][0];
  ASSERT_EQ(first.value("role", ""), "system") << body;
  const std::string prompt = first.value("content", "");

  // Each section, in the order the prompt puts them.
  const std::vector<std::string> sections = {
      "[Identity]\nYou are Sivo, set up for the prompt check.",
      "[User Context]\nKeeps bees on the roof",
      "You are Sivo, a personal AI assistant for",
      "Sivo security contract: you may inspect local Sivo files",
      "WHAT IS ANSWERING THIS CONVERSATION, measured on this device just now: no model is recorded as "
      "loaded.",
      "Today is ",
  };
  size_t at = 0;
  for (const std::string& section : sections) {
    const size_t found = prompt.find(section, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << section << "\n" << prompt;
    at = found + section.size();
  }
  // The node serves the studio catalogue and the 3D Studio's page: the 3D work is promised.
  EXPECT_NE(prompt.find("produce 3D models and printable objects in the 3D studio"), std::string::npos)
      << prompt;
  // A client's system text never replaces ours.
  EXPECT_EQ(prompt.find("Client rule."), std::string::npos);
  EXPECT_TRUE(node.wait_for_line("[Chat] identity injection pinned for this process:", 5s)) << node.output();
}

}  // namespace
}  // namespace sivo::e2e

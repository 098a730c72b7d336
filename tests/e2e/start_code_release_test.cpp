// The node drops the resident pages of the code and constants its start ran, a while after it
// begins serving, and goes on serving with its code coming back from the file as it runs. After a
// chat turn it does the same once no turn has run for a while, and trims its allocator.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "core/code_pages.h"
#include "core/testing/stub_http_server.h"
#include "node_harness.h"
#include "providers/testing/provider_key_check.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;

// Resident kB of the node's program code (its executable's read-and-run mapping).
uint64_t resident_program_code_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::ostringstream text;
  text << in.rdbuf();
  uint64_t total = 0;
  for (const MappedRegion& region : parse_smaps(text.str()))
    if (region.perms == "r-xp" && region.path.ends_with("/sivora")) total += region.rss_kb;
  return total;
}

TEST(StartCodeRelease, TheNodeDropsItsStartCodeAndServesOnAsBefore) {
  TempDir work;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port, 0, {{"SIVO_START_CODE_RELEASE_MS", "300"}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 20s)) << node.output();
  ASSERT_TRUE(node.wait_for_line("[Sivo] start code released: ", 20s)) << node.output();

  std::smatch figures;
  const std::string output = node.output();
  ASSERT_TRUE(std::regex_search(
      output, figures,
      std::regex(R"(start code released: (\d+) kB resident in (\d+) code and constant segments, (\d+) kB after)")))
      << output;
  const uint64_t before = std::stoull(figures[1]), segments = std::stoull(figures[2]),
                 after = std::stoull(figures[3]);
  // The program and the libraries each have a code and a constant segment.
  EXPECT_GE(segments, 4u);
  EXPECT_LT(after, before / 2) << output;
  // Read from outside, the program's code is far below what its segments held before.
  const uint64_t code_now = resident_program_code_kb(node.pid());
  EXPECT_GT(code_now, 0u);
  EXPECT_LT(code_now, before) << output;

  // Served after the release, a UI file, /health and a refusal come out whole.
  std::ifstream script_file(std::string(SIVO_SOURCE_DIR) + "/server/ui/main.js", std::ios::binary);
  const std::string script_bytes((std::istreambuf_iterator<char>(script_file)), {});
  const auto script = http_get(port, "/main.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->body, script_bytes);
  const auto health = http_get(port, "/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  EXPECT_NE(health->body.find("\"ok\":true"), std::string::npos) << health->body;
  const auto refused = http_get(port, "/api/providers");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
}

// A chat turn answered by a remote provider (a stand-in: no outside service is reachable) is
// followed, once the node has stayed a window without a turn, by one release of what the turn left
// resident; a node that has chatted no more releases nothing again, and the next turn streams
// whole and is followed by its own release.
TEST(StartCodeRelease, TheNodeGivesBackWhatAChatLeftOnceItIsAtRest) {
  using nlohmann::json;
  testing::StubHttpServer provider([](const testing::StubRequest& request, testing::StubConnection& c) {
    if (!testing::provider_key_accepted(request, c, "openai-compat", "sk-standin-key")) return;
    c.send_head(200, "text/event-stream");
    for (const char* piece : {"Calm", " seas."})
      c.send("data: " + json{{"choices", {{{"delta", {{"content", piece}}}}}}}.dump() + "\n\n");
    c.send("data: [DONE]\n\n");
  });
  TempDir work;
  const uint16_t port = free_port();
  const auto data = work.path() / "data";
  NodeProcess node(headless_node_env(data, port, 0,
                                     {{"SIVO_START_CODE_RELEASE_MS", "0"}, {"SIVO_REST_RELEASE_MS", "200"}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 20s)) << node.output();
  const std::string key = read_local_key(data);
  const json saved_provider = {{"id", "standin"},
                               {"name", "Stand-in"},
                               {"api_url", "http://127.0.0.1:" + std::to_string(provider.port()) + "/v1"},
                               {"api_key", "sk-standin-key"},
                               {"provider_type", "openai-compat"},
                               {"enabled", true},
                               {"models", {"m1"}}};
  const auto saved = post_json_with_local_key(port, key, "/api/providers", saved_provider.dump());
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");
  const auto chat = [&] {
    const json body = {{"conversation_id", 0},
                       {"model", "standin/m1"},
                       {"messages", {{{"role", "user"}, {"content", "Tell me about the sea."}}}}};
    return post_json_with_local_key(port, key, "/api/chat/stream", body.dump());
  };
  const std::string release_line = "[Sivo] at rest after a chat: ";
  const auto releases = [&] {
    const std::string output = node.output();
    size_t count = 0;
    for (size_t at = output.find(release_line); at != std::string::npos; at = output.find(release_line, at + 1))
      ++count;
    return count;
  };
  // Serving without a chat (the requests above) is no reason to release.
  EXPECT_EQ(releases(), 0u) << node.output();

  const auto first = chat();
  ASSERT_TRUE(first && first->status == 200);
  ASSERT_NE(first->body.find("Calm"), std::string::npos) << first->body;
  ASSERT_TRUE(node.wait_for_line(release_line, 20s)) << node.output();
  std::smatch figures;
  const std::string output = node.output();
  ASSERT_TRUE(std::regex_search(
      output, figures,
      std::regex(R"(at rest after a chat: (\d+) kB resident in (\d+) code and constant segments, (\d+) kB after)")))
      << output;
  const uint64_t before = std::stoull(figures[1]), segments = std::stoull(figures[2]),
                 after = std::stoull(figures[3]);
  EXPECT_GE(segments, 4u);
  EXPECT_LT(after, before / 2) << output;
  EXPECT_LT(resident_program_code_kb(node.pid()), before) << output;
  // Quiet windows after the release release nothing more: /health is served meanwhile, and a
  // request other than a chat turn is no new turn.
  const auto health = http_get(port, "/health");
  ASSERT_TRUE(health && health->status == 200);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(releases(), 1u) << node.output();

  const auto second = chat();
  ASSERT_TRUE(second && second->status == 200);
  EXPECT_NE(second->body.find("Calm"), std::string::npos) << second->body;
  EXPECT_NE(second->body.find(" seas."), std::string::npos) << second->body;
  EXPECT_TRUE(wait_until([&] { return releases() == 2u; }, 20s)) << node.output();
}

}  // namespace
}  // namespace sivo::e2e

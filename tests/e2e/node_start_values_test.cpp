// Values the node prepares at start, seen through the built binary: the workspace roots the undo
// routes work under (and the audit rows they leave), and the read time-out of the HTTP client that calls
// model providers.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

void startvalues_write(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(NodeStartValues, UndoRestoresAFileInAWritingRootOutsideTheNodesFolder) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path home = work.path() / "home";
  const fs::path run_folder = work.path() / "run";
  fs::create_directories(home / "Sivo" / "notes");
  fs::create_directories(run_folder);
  const fs::path file = home / "Sivo" / "notes" / "plan.md";
  startvalues_write(file, "first draft\n");

  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, free_port(), {{"HOME", home.string()}}), run_folder);
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);

  auto snapshot =
      post_json_with_local_key(port, key, "/api/undo/snapshot", json{{"paths", {file.string()}}}.dump());
  ASSERT_TRUE(snapshot.has_value()) << node.output();
  const json saved = json::parse(snapshot->body, nullptr, false);
  ASSERT_EQ(saved.value("ok", false), true) << snapshot->body;
  EXPECT_EQ(saved.value("saved", 0), 1) << snapshot->body;

  startvalues_write(file, "second draft\n");
  auto undone = post_json_with_local_key(port, key, "/api/undo", "{}");
  ASSERT_TRUE(undone.has_value());
  EXPECT_EQ(json::parse(undone->body, nullptr, false).value("ok", false), true) << undone->body;
  EXPECT_EQ(read_file_bytes(file), "first draft\n");

  auto redone = post_json_with_local_key(port, key, "/api/redo", "{}");
  ASSERT_TRUE(redone.has_value());
  EXPECT_EQ(json::parse(redone->body, nullptr, false).value("ok", false), true) << redone->body;
  EXPECT_EQ(read_file_bytes(file), "second draft\n");

  // Each of the three left its row in the node's audit log.
  EXPECT_EQ(read_node_column(
                data / "sivora.db",
                "SELECT agent_id || ' ' || tool_name || ' ' || args_summary || ' ' || result FROM audit_log "
                "WHERE tool_name IN ('undo_snapshot', 'undo', 'redo') ORDER BY id"),
            (std::vector<std::string>{"operator undo_snapshot 1 files ok", "system undo 1 files ok",
                                      "system redo 1 files ok"}));
}

// The stand-in answers the head and a piece of the body, then says nothing more; the node must
// give up on it after the read time-out it was started with, not the 600 s default. The time-out
// asked for (1 s) is under its floor, which the test shortens from 60 s to 3 s: the floor holds.
TEST(NodeStartValues, AStalledProviderIsDroppedAfterTheConfiguredReadTimeout) {
  std::atomic<int64_t> held_ms{-1};
  std::atomic<int> calls{0};
  testing::StubHttpServer provider([&](const testing::StubRequest&, testing::StubConnection& c) {
    ++calls;
    const auto started = std::chrono::steady_clock::now();
    c.send_head(200, "application/json");
    c.send(R"({"choices":[{"message":{"role":"assistant","content":"Hal)");
    c.wait_release();  // returns when the node closes the connection
    held_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
  });

  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  // Declared before the node, so the node ends first and the waiting request with it.
  std::future<std::optional<HttpReply>> answer;
  constexpr auto kReadTimeout = 3s;
  NodeProcess node(
      headless_node_env(data, port, free_port(),
                        {{"SIVO_MODEL_READ_TIMEOUT_SECS", "1"},
                         {"SIVO_MODEL_READ_TIMEOUT_FLOOR_SECS", std::to_string(kReadTimeout.count())}}),
      work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  auto added =
      post_json_with_local_key(port, key, "/api/providers", stand_in_provider_body(provider.port(), "sk-x"));
  ASSERT_TRUE(added && added->status == 200) << (added ? added->body : node.output());

  const auto asked = std::chrono::steady_clock::now();
  answer = std::async(std::launch::async, [port, key] {
    return post_json_with_local_key(
        port, key, "/v1/chat/completions",
        json{{"model", "standin/m1"}, {"messages", {{{"role", "user"}, {"content", "Hello?"}}}}}.dump(),
        100s);
  });
  ASSERT_TRUE(wait_until([&] { return held_ms.load() >= 0; }, kReadTimeout + 20s))
      << "the stalled provider was still held after " << (kReadTimeout + 20s).count() << " s\n"
      << node.output();
  const auto held = std::chrono::milliseconds(held_ms.load());
  EXPECT_GE(held, kReadTimeout - 1s) << node.output();
  EXPECT_LT(held, kReadTimeout + 15s) << node.output();
  EXPECT_GE(calls.load(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kReadTimeout - 1s);
}

}  // namespace
}  // namespace sivo::e2e

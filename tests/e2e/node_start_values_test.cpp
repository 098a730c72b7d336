// Values the node prepares at start, seen through the built binary: the folders the undo routes
// work under (and the audit rows they leave), what they leave alone, and the read time-out of the
// HTTP client that calls model providers.
#include <gtest/gtest.h>
#include <stdlib.h>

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

// Undo reaches only what is the account's: never the shared temporary folders or the folder the
// node runs in, never the owner's folders for another account, and in the owner's own folder
// never a file another program put or left there after the snapshot.
TEST(NodeStartValues, UndoLeavesWhatIsNotTheAccountsAlone) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path home = work.path() / "home";
  const fs::path scratch = work.path() / "scratch";
  const fs::path run_folder = work.path() / "run";
  for (const auto& folder : {home / "Sivo", scratch, run_folder}) fs::create_directories(folder);
  std::string in_tmp = "/tmp/sivo-undo-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(in_tmp.data()), nullptr);
  const fs::path shared_file = fs::path(in_tmp) / "shared.txt";
  startvalues_write(shared_file, "another user's file\n");
  startvalues_write(scratch / "scratch.txt", "scratch\n");
  startvalues_write(run_folder / "here.txt", "here\n");
  const fs::path plan = home / "Sivo" / "plan.md";
  const fs::path fresh = home / "Sivo" / "fresh.md";
  startvalues_write(plan, "owner's plan\n");

  const uint16_t port = free_port();
  NodeProcess node(
      headless_node_env(data, port, free_port(), {{"HOME", home.string()}, {"TMPDIR", scratch.string()}}),
      run_folder);
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 30s)) << node.output();
  const std::string key = read_local_key(data);
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.guest.empty()) << node.output();
  auto as_guest = [&](const std::string& path, const json& body) {
    auto reply = http_send(
        port, "POST", path,
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + tokens.guest}}, body.dump());
    return reply ? json::parse(reply->body, nullptr, false) : json();
  };
  auto as_owner = [&](const std::string& path, const json& body) {
    auto reply = post_json_with_local_key(port, key, path, body.dump());
    return reply ? json::parse(reply->body, nullptr, false) : json();
  };
  const std::string nothing_saved = "no undo snapshots could be saved for the requested paths";

  // The temporary folders and the node's working folder are nobody's to restore into.
  const json shared_paths = {
      {"paths",
       {shared_file.string(), (scratch / "scratch.txt").string(), (run_folder / "here.txt").string()}}};
  EXPECT_EQ(as_owner("/api/undo/snapshot", shared_paths).value("error", ""), nothing_saved);
  // The owner's folders are not another account's.
  EXPECT_EQ(
      as_guest("/api/undo/snapshot", json{{"paths", {plan.string(), fresh.string()}}}).value("error", ""),
      nothing_saved);
  EXPECT_EQ(as_guest("/api/undo", json::object()), (json{{"ok", false}, {"error", "Nothing to undo"}}));

  // In the owner's folder: a file made after the snapshot by another program, and one put in the
  // place of the file the snapshot took, both stay as they are.
  const json taken = as_owner("/api/undo/snapshot", json{{"paths", {plan.string(), fresh.string()}}});
  ASSERT_EQ(taken.value("saved", 0), 2) << taken;
  startvalues_write(fresh, "made by another program\n");
  startvalues_write(home / "Sivo" / "plan.new", "another program's plan\n");
  fs::rename(home / "Sivo" / "plan.new", plan);
  EXPECT_EQ(as_owner("/api/undo", json::object()), (json{{"ok", true}, {"restored", json::array()}}));
  EXPECT_EQ(read_file_bytes(fresh), "made by another program\n");
  EXPECT_EQ(read_file_bytes(plan), "another program's plan\n");
  EXPECT_EQ(read_file_bytes(shared_file), "another user's file\n");
  fs::remove_all(in_tmp);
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

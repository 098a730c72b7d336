// KV slots per conversation against the real engine and the tiny model: two conversations that
// share a system prompt take turns on one slot; every switch saves one and restores the other,
// neither is ever served the other's cached prompt (the engine's cached-token counts and the
// snapshot files show it), and after the engine restarts a conversation comes back from its file.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/child_process.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "lanes/kv_slot_persistence.h"
#include "lanes/lane_probes.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "lanes/testing/tiny_model_engine.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr uint32_t kSlots = 3;

constexpr uint32_t kSlotContext = 512;

// One engine with three slots of 512 tokens, each slot with KV of its own and no host-memory
// prompt cache (which would hand prompts across slots), saving snapshots into `slot_dir`.
std::unique_ptr<ChildProcess> start_engine(uint16_t port, const fs::path& slot_dir,
                                           const fs::path& log_file) {
  return lane_assets::start_tiny_model_engine(
      port,
      {"--alias", "tiny-llama.gguf", "-np", std::to_string(kSlots), "-c", std::to_string(kSlots * kSlotContext),
       "--no-kv-unified", "--cache-ram", "0", "-t", "2", "--slot-save-path", slot_dir.string()},
      log_file);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TurnReply {
  std::string content;
  int64_t cached = -1;  // prompt tokens the engine took from the slot's KV
  int64_t prompt = -1;  // prompt tokens it had to process
};

class Conversation {
 public:
  Conversation(int64_t cid, std::string opening) : cid_(cid) {
    messages_.push_back({{"role", "system"}, {"content", kSharedSystem}});
    messages_.push_back({{"role", "user"}, {"content", std::move(opening)}});
  }

  int64_t cid() const { return cid_; }

  TurnReply turn(HttpClient& client, uint16_t port, const std::string& next_user = "") {
    if (!next_user.empty()) messages_.push_back({{"role", "user"}, {"content", next_user}});
    json body = {{"messages", messages_}, {"max_tokens", 6}, {"temperature", 0}, {"cache_prompt", true}};
    pin_kv_slot(body, cid_, kSlots);
    HttpRequest req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port);
    req.headers = {{"Content-Type", "application/json"}};
    req.body = dump_json(body);
    req.total_timeout = 120s;
    auto resp = client.fetch_ok(std::move(req));
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message);
    if (!resp) return {};
    auto doc = parse_json(resp->body);
    EXPECT_TRUE(doc.has_value());
    if (!doc) return {};
    TurnReply r;
    r.content = (*doc)["choices"][0]["message"].value("content", "");
    const json timings = doc->value("timings", json::object());
    r.cached = timings.value("cache_n", int64_t{-1});
    r.prompt = timings.value("prompt_n", int64_t{-1});
    messages_.push_back({{"role", "assistant"}, {"content", r.content}});
    return r;
  }

 private:
  static constexpr const char* kSharedSystem =
      "You are the assistant of a small private device. Answer briefly and keep every detail the person "
      "gives.";
  int64_t cid_;
  json messages_ = json::array();
};

TEST(KvSlotPersistenceLiveTest, TwoConversationsTakeTurnsOnOneSlotAndSurviveARestart) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  testing::TempDir tmp;
  const fs::path slot_dir = tmp.path() / "kv-slots";
  fs::create_directories(slot_dir);
  const uint16_t port = test_ports::quiet_free_port();
  ASSERT_NE(port, 0);
  auto engine = start_engine(port, slot_dir, tmp.path() / "engine.log");
  ASSERT_NE(engine, nullptr) << slurp(tmp.path() / "engine.log");

  HttpClient client;
  LaneReadinessMap readiness;
  auto store = std::make_unique<KvSlotPersistence>(
      KvSlotConfig{slot_dir, &client, &SystemClock::instance(), &readiness, "/proc"});
  log::Capture capture(false);

  // Conversations 1 and 3 both live on slot 1 (cid mod 2), so every switch goes through the files.
  Conversation a(1, "My locker code is 4417 and my bike is blue.");
  Conversation b(3, "Plan a picnic for Saturday with three friends.");
  ASSERT_EQ(conversation_slot(a.cid(), kSlots), 1u);
  ASSERT_EQ(conversation_slot(b.cid(), kSlots), 1u);

  // A opens on an empty slot, then is saved at the end of its turn.
  ASSERT_TRUE(store->restore_conversation_kv_slot("ws_new_conversation", a.cid(), kSlots, port));
  const TurnReply a1 = a.turn(client, port);
  EXPECT_EQ(a1.cached, 0);
  ASSERT_GT(a1.prompt, 0);
  ASSERT_TRUE(store->save_conversation_kv_slot("turn_complete", a.cid(), kSlots, port));
  EXPECT_EQ(store->engine_slot_count(), kSlots);
  EXPECT_TRUE(fs::exists(store->snapshot_path(a.cid())));
  EXPECT_EQ(store->read_slot_snapshot_engine(a.cid()), fmt::format("tiny-llama.gguf@{}", kSlotContext));
  // The saved slot holds the conversation in the engine's form: private, like its tag.
  for (const auto& saved : {store->snapshot_path(a.cid()), store->engine_tag_path(a.cid())}) {
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0) << saved;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << saved;
  }

  // Switch to B: A is saved, B has no snapshot, so the slot is erased. B shares A's system prompt,
  // yet nothing of A's KV serves it.
  EXPECT_EQ(store->lookup_kv_slot_owner(1), a.cid());
  ASSERT_TRUE(store->save_conversation_kv_slot("conversation_switch", a.cid(), kSlots, port));
  ASSERT_TRUE(store->restore_conversation_kv_slot("ws_new_conversation", b.cid(), kSlots, port));
  EXPECT_TRUE(capture.contains(
      fmt::format("[SlotPersist] erased KV for cid={} slot=1 reason=ws_new_conversation", b.cid())));
  EXPECT_EQ(store->lookup_kv_slot_owner(1), b.cid());
  const TurnReply b1 = b.turn(client, port);
  EXPECT_EQ(b1.cached, 0) << "B was served a cached prompt it never sent";
  // A save of A now would write B's KV under A's name: it is skipped.
  EXPECT_FALSE(store->save_conversation_kv_slot("sse_turn_complete", a.cid(), kSlots, port));
  EXPECT_TRUE(capture.contains("[SlotPersist] skipped save for cid=1 slot=1 reason=sse_turn_complete"));
  ASSERT_TRUE(store->save_conversation_kv_slot("turn_complete", b.cid(), kSlots, port));

  // Back to A: restored from its file, its next turn reuses its own prefix.
  ASSERT_TRUE(store->save_conversation_kv_slot("conversation_switch", b.cid(), kSlots, port));
  ASSERT_TRUE(store->restore_conversation_kv_slot("ws_new_conversation", a.cid(), kSlots, port));
  EXPECT_TRUE(capture.contains("[SlotPersist] restored KV for cid=1 slot=1"));
  const TurnReply a2 = a.turn(client, port, "What colour is my bike?");
  // A few tokens of slack for the boundary where the template joins the next message.
  EXPECT_GE(a2.cached, a1.prompt - 4) << "A's own prompt should come back from its snapshot";

  // And to B again: its own prefix, not A's longer one.
  ASSERT_TRUE(store->save_conversation_kv_slot("conversation_switch", a.cid(), kSlots, port));
  ASSERT_TRUE(store->restore_conversation_kv_slot("ws_new_conversation", b.cid(), kSlots, port));
  const TurnReply b2 = b.turn(client, port, "Add a board game.");
  EXPECT_GE(b2.cached, b1.prompt - 4);
  EXPECT_LT(b2.cached, a2.cached + a2.prompt) << "B got more cached tokens than its own history holds";
  ASSERT_TRUE(store->save_conversation_kv_slot("turn_complete", b.cid(), kSlots, port));

  // The two snapshots are different files with different contents.
  const std::string file_a = slurp(store->snapshot_path(a.cid()));
  const std::string file_b = slurp(store->snapshot_path(b.cid()));
  EXPECT_FALSE(file_a.empty());
  EXPECT_FALSE(file_b.empty());
  EXPECT_NE(file_a, file_b);

  // The engine restarts (same model, same window); a fresh process state restores A from its file.
  engine->kill_and_wait();
  engine = start_engine(port, slot_dir, tmp.path() / "engine2.log");
  ASSERT_NE(engine, nullptr) << slurp(tmp.path() / "engine2.log");
  store = std::make_unique<KvSlotPersistence>(
      KvSlotConfig{slot_dir, &client, &SystemClock::instance(), &readiness, "/proc"});
  ASSERT_TRUE(store->restore_conversation_kv_slot("ws_new_conversation", a.cid(), kSlots, port));
  EXPECT_EQ(store->lookup_kv_slot_owner(1), a.cid());
  const TurnReply a3 = a.turn(client, port, "And my locker code?");
  EXPECT_GE(a3.cached, a2.cached) << "after the restart A's prompt should come back from its file";
  engine->kill_and_wait();
}

}  // namespace
}  // namespace sivo::lanes

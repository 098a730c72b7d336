// KV-slot persistence against a scripted engine on a loopback port: slot choice and pinning, the
// owner check, refused and foreign snapshots, an unreachable engine, pruning, the slot count, and
// the lease noticing an engine change.
#include "core/testing/closed_port.h"
#include "lanes/kv_slot_persistence.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "lanes/engine_turn_gate.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The slot's lease lets waiting conversations in in the order they came, however the threads are
// woken.
TEST(SlotLeaseOrder, WaitersTakeTheLeaseInTheOrderTheyCame) {
  TicketMutex lease;
  lease.lock();
  std::mutex seen_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&, i] {
      std::lock_guard held(lease);
      std::lock_guard note(seen_mutex);
      order.push_back(i);
    });
    while (lease.waiting() < static_cast<uint64_t>(i + 1)) std::this_thread::yield();
  }
  EXPECT_FALSE(lease.try_lock());
  lease.unlock();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(lease.waiting(), 0u);
  EXPECT_TRUE(lease.try_lock());
  lease.unlock();
}

TEST(KvSlotPlanTest, SlotChoiceAndPinning) {
  const std::tuple<int64_t, uint32_t, uint32_t> cases[] = {{7, 4, 1}, {3, 4, 0}, {5, 4, 2},  {7, 1, 0},
                                                           {7, 0, 0}, {0, 4, 0}, {-3, 4, 0}, {9, 2, 0}};
  for (const auto& [cid, slots, slot] : cases)
    EXPECT_EQ(conversation_slot(cid, slots), slot) << cid << "/" << slots;

  json req = json::object();
  pin_kv_slot(req, 7, 4);
  EXPECT_EQ(req["id_slot"], 1);
  for (const auto& [cid, slots] : {std::pair<int64_t, uint32_t>{7, 1}, {0, 4}, {-2, 4}}) {
    json r = json::object();
    pin_kv_slot(r, cid, slots);
    EXPECT_FALSE(r.contains("id_slot")) << cid << "/" << slots;
  }
  EXPECT_EQ(snapshot_file_name(12), "cid_12.slot");
  EXPECT_FALSE(snapshot_file_name(0).has_value());

  const std::pair<json, std::optional<std::string>> tags[] = {
      {{{"model_path", "/models/a.gguf"}, {"default_generation_settings", {{"n_ctx", 8192}}}}, "a.gguf@8192"},
      {{{"model_path", "/models/a.gguf"}, {"default_generation_settings", {{"n_ctx", 0}}}, {"n_ctx", 99}},
       "a.gguf@0"},
      {{{"model_path", "/models/a.gguf"}, {"n_ctx", 4096}}, "a.gguf@4096"},
      {{{"n_ctx", 4096}}, std::nullopt},
  };
  for (const auto& [props, tag] : tags) EXPECT_EQ(engine_tag_from_props(props), tag) << props.dump();
  EXPECT_TRUE(engine_tags_compatible(std::nullopt, "a@1"));
  EXPECT_TRUE(engine_tags_compatible("a@1", "a@1"));
  EXPECT_FALSE(engine_tags_compatible("a@1", "a@2"));
}

// A scripted engine: /props with a settable window, /slots with a settable count, and slot
// actions answered with a settable status per file name (writing the file on a save, as the
// engine does in its slot folder).
class FakeEngine {
 public:
  explicit FakeEngine(fs::path slot_dir)
      : slot_dir_(std::move(slot_dir)),
        server_([this](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
          handle(r, c);
        }) {}

  uint16_t port() const { return server_.port(); }
  std::atomic<uint32_t> n_ctx{8192};
  std::atomic<size_t> slot_count{4};
  std::atomic<int> restore_status{200};
  std::atomic<int> erases{0};
  std::mutex mutex;
  std::vector<std::string> actions;  // "<action> <slot> <body>"
  std::function<void()> during_action;  // run while a slot action is being answered

 private:
  void handle(const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
    if (r.method == "GET" && r.target == "/props") {
      c.send_response(
          200, "application/json",
          json{{"model_path", "/m/a.gguf"}, {"default_generation_settings", {{"n_ctx", n_ctx.load()}}}}
              .dump());
      return;
    }
    if (r.method == "GET" && r.target == "/slots") {
      c.send_response(200, "application/json",
                      json(std::vector<json>(slot_count.load(), json::object())).dump());
      return;
    }
    const auto q = r.target.find("?action=");
    const std::string action = q == std::string::npos ? "" : r.target.substr(q + 8);
    {
      std::lock_guard lock(mutex);
      actions.push_back(action + " " + r.target.substr(7, q - 7) + " " + r.body);
    }
    if (during_action) during_action();
    int status = 200;
    if (action == "save") {
      const std::string name = json::parse(r.body)["filename"];
      std::ofstream(slot_dir_ / name) << "kv";
    } else if (action == "restore") {
      const std::string name = json::parse(r.body)["filename"];
      status = name.starts_with("cid_") ? restore_status.load() : 200;
    } else if (action == "erase") {
      ++erases;
    }
    c.send_response(status, "application/json", status == 200 ? "{}" : R"({"error":"no"})");
  }

  fs::path slot_dir_;
  sivo::testing::StubHttpServer server_;
};

class KvSlotPersistenceTest : public ::testing::Test {
 protected:
  KvSlotPersistenceTest()
      : slot_dir_(tmp_.path() / "kv-slots"),
        engine_((fs::create_directories(slot_dir_), slot_dir_)),
        store_(KvSlotConfig{slot_dir_, &client_, &clock_, &readiness_, tmp_.path() / "no-proc", &gates_}) {}

  void write_snapshot(int64_t cid, const std::optional<std::string>& tag) {
    std::ofstream(store_.snapshot_path(cid)) << "kv";
    if (tag) std::ofstream(store_.engine_tag_path(cid)) << *tag << "\n";
  }
  std::vector<std::string> actions() {
    std::lock_guard lock(engine_.mutex);
    return engine_.actions;
  }

  sivo::testing::TempDir tmp_;
  fs::path slot_dir_;
  FakeEngine engine_;
  HttpClient client_;
  ManualClock clock_;
  LaneReadinessMap readiness_;
  EngineTurnGates gates_;
  KvSlotPersistence store_;
};

TEST_F(KvSlotPersistenceTest, SaveWritesTheEngineTagAndRespectsTheOwner) {
  log::Capture capture;
  EXPECT_FALSE(store_.save_conversation_kv_slot("turn_complete", 0, 4, engine_.port()));
  EXPECT_TRUE(actions().empty());

  store_.record_slot_owner(2, 8);  // conversation 8 holds slot 2 (8 mod 3), which 5 also uses
  EXPECT_FALSE(store_.save_conversation_kv_slot("turn_complete", 5, 4, engine_.port()));
  EXPECT_TRUE(
      capture.contains("[SlotPersist] skipped save for cid=5 slot=2 reason=turn_complete (slot now held by "
                       "another conversation)"));
  EXPECT_TRUE(actions().empty());

  EXPECT_TRUE(store_.save_conversation_kv_slot("session_end", 8, 4, engine_.port()));
  EXPECT_EQ(actions(), std::vector<std::string>{"save 2 {\"filename\":\"cid_8.slot\"}"});
  EXPECT_EQ(store_.read_slot_snapshot_engine(8), "a.gguf@8192");
  EXPECT_TRUE(capture.contains(
      "[SlotPersist] saved KV for cid=8 slot=2 reason=session_end attempt=2 engine=a.gguf@8192"));
  EXPECT_EQ(store_.engine_slot_count(), 4u);
  EXPECT_TRUE(
      capture.contains(fmt::format("[SlotPersist] engine reports 4 slot(s) on port {}", engine_.port())));
}

TEST_F(KvSlotPersistenceTest, SlotCountIsCappedAtEightAndLearnedOnce) {
  engine_.slot_count = 12;
  store_.ensure_engine_slot_count(engine_.port());
  EXPECT_EQ(store_.engine_slot_count(), 8u);
  engine_.slot_count = 2;
  store_.ensure_engine_slot_count(engine_.port());
  EXPECT_EQ(store_.engine_slot_count(), 8u);
}

TEST_F(KvSlotPersistenceTest, SnapshotOfAnotherEngineIsRefusedAndTheSlotErased) {
  write_snapshot(1, "a.gguf@16384");
  log::Capture capture;
  EXPECT_TRUE(store_.restore_conversation_kv_slot("ws_new_conversation", 1, 4, engine_.port()));
  EXPECT_TRUE(store_.is_snapshot_refused(1));
  EXPECT_FALSE(fs::exists(store_.snapshot_path(1)));
  EXPECT_FALSE(fs::exists(store_.engine_tag_path(1)));
  EXPECT_TRUE(capture.contains(
      "[SlotPersist] refused the snapshot for cid=1: it was written by a.gguf@16384 and this "
      "engine is a.gguf@8192 - deleted, and this conversation will not be offered it again"));
  EXPECT_TRUE(capture.contains("[SlotPersist] erased KV for cid=1 slot=1 reason=ws_new_conversation"));
  EXPECT_EQ(store_.lookup_kv_slot_owner(1), 1);
  EXPECT_EQ(actions(), std::vector<std::string>{"erase 1 "});

  // A later successful save offers the snapshot again.
  EXPECT_TRUE(store_.save_conversation_kv_slot("turn_complete", 1, 4, engine_.port()));
  EXPECT_FALSE(store_.is_snapshot_refused(1));
}

TEST_F(KvSlotPersistenceTest, RestoreRefusedByTheEngineFallsBackToThePreamble) {
  write_snapshot(1, "a.gguf@8192");
  store_.set_shared_preamble_snapshot("preamble.slot");
  engine_.restore_status = 400;
  log::Capture capture;
  EXPECT_TRUE(store_.restore_conversation_kv_slot("sse_new_conversation", 1, 4, engine_.port()));
  EXPECT_EQ(actions(), (std::vector<std::string>{"restore 1 {\"filename\":\"cid_1.slot\"}",
                                                 "erase 1 {\"filename\":\"cid_1.slot\"}",
                                                 "restore 1 {\"filename\":\"preamble.slot\"}"}));
  EXPECT_TRUE(capture.contains(
      log::Stream::err,
      "[SlotPersist] restore on slot 1 returned 400 Bad Request \xE2\x80\x94 slot released"));
  EXPECT_TRUE(store_.is_snapshot_refused(1));
  EXPECT_TRUE(capture.contains(
      "[SlotPersist] cid=1 has no snapshot \xE2\x80\x94 restored the shared preamble                  "
      "instead of erasing (reason=sse_new_conversation)"));
}

// A slot taken by a new conversation is that conversation's from before the engine is asked to
// empty or fill it: the conversation it is taken from, whose prefill or save looks at the owner,
// never lands its own prompt between the action and the record.
TEST_F(KvSlotPersistenceTest, ASlotIsTheNewConversationsWhileItsActionsRun) {
  std::vector<std::optional<int64_t>> owners_seen;
  engine_.during_action = [&] { owners_seen.push_back(store_.lookup_kv_slot_owner(1)); };
  // Conversation 4 holds slot 1 (4 mod 3); 1 takes it with the shared preamble, then 7 with its
  // own snapshot.
  store_.record_slot_owner(1, 4);
  store_.set_shared_preamble_snapshot("full.bin");
  EXPECT_TRUE(store_.restore_conversation_kv_slot("ws_new_conversation", 1, 4, engine_.port()));
  store_.record_slot_owner(1, 4);
  write_snapshot(7, "a.gguf@8192");
  EXPECT_TRUE(store_.restore_conversation_kv_slot("ws_new_conversation", 7, 4, engine_.port()));
  engine_.during_action = {};
  EXPECT_EQ(actions(), (std::vector<std::string>{R"(restore 1 {"filename":"full.bin"})",
                                                 R"(restore 1 {"filename":"cid_7.slot"})"}));
  const std::vector<std::optional<int64_t>> expected = {1, 7};
  EXPECT_EQ(owners_seen, expected);
  EXPECT_EQ(store_.lookup_kv_slot_owner(1), 7);
}

// A conversation without a snapshot gets the preamble its first turn begins with: the light
// persona's for a short message, the full prompt's otherwise, and the full one while no light one
// was saved.
TEST_F(KvSlotPersistenceTest, ANewConversationGetsThePreambleOfItsKind) {
  const std::string full = R"(restore 1 {"filename":"full.bin"})";
  const std::string light = R"(restore 1 {"filename":"light.bin"})";
  store_.set_shared_preamble_snapshot("full.bin");
  EXPECT_TRUE(store_.restore_conversation_kv_slot("ws_new_conversation", 1, 4, engine_.port(),
                                                  lanes::PreambleKind::light));
  EXPECT_EQ(store_.preamble_snapshots(), std::vector<std::string>{"full.bin"});
  store_.set_shared_preamble_snapshot("light.bin", lanes::PreambleKind::light);
  EXPECT_TRUE(store_.restore_conversation_kv_slot("ws_new_conversation", 1, 4, engine_.port(),
                                                  lanes::PreambleKind::light));
  EXPECT_TRUE(store_.restore_conversation_kv_slot("sse_new_conversation", 1, 4, engine_.port()));
  EXPECT_EQ(actions(), (std::vector<std::string>{full, light, full}));
  EXPECT_EQ(store_.preamble_snapshots(), (std::vector<std::string>{"full.bin", "light.bin"}));
}

TEST_F(KvSlotPersistenceTest, AnUnreachableEngineLeavesTheSnapshotOnOffer) {
  KvSlotPersistence store(KvSlotConfig{slot_dir_, &client_, &clock_, &readiness_, tmp_.path() / "no-proc"});
  std::ofstream(store.snapshot_path(4)) << "kv";
  const sivo::testing::RefusingLoopbackPort refusing;
  const uint16_t dead_port = refusing.port();
  store.record_slot_owner(1, 7);  // conversation 7 holds slot 1, which 4 also uses
  log::Capture capture;
  EXPECT_FALSE(store.restore_conversation_kv_slot("ws_new_conversation", 4, 4, dead_port));
  EXPECT_EQ(store.lookup_kv_slot_owner(1), 7) << "the slot still holds what it held";
  EXPECT_FALSE(store.is_snapshot_refused(4));
  EXPECT_TRUE(fs::exists(store.snapshot_path(4)));
  EXPECT_TRUE(capture.contains(log::Stream::err, "[SlotPersist] restore on slot 1 failed: "));
  EXPECT_TRUE(capture.contains(
      log::Stream::err, "[SlotPersist] failed to erase KV for cid=4 slot=1 reason=ws_new_conversation"));
}

TEST_F(KvSlotPersistenceTest, KeepsTheSixNewestSnapshots) {
  const auto base = fs::file_time_type::clock::now() - 1h;
  for (int cid = 1; cid <= 7; ++cid) {
    std::ofstream(store_.snapshot_path(cid)) << "kv";
    fs::last_write_time(store_.snapshot_path(cid), base + std::chrono::minutes(cid));
  }
  std::ofstream(slot_dir_ / "other.slot") << "x";
  fs::last_write_time(slot_dir_ / "other.slot", base);
  log::Capture capture;
  store_.prune_slot_snapshots();
  EXPECT_FALSE(fs::exists(store_.snapshot_path(1)));
  for (int cid = 2; cid <= 7; ++cid) EXPECT_TRUE(fs::exists(store_.snapshot_path(cid))) << cid;
  EXPECT_TRUE(fs::exists(slot_dir_ / "other.slot"));
  EXPECT_TRUE(capture.contains("[SlotPersist] pruned old snapshot " + store_.snapshot_path(1).string()));
}

TEST_F(KvSlotPersistenceTest, LeaseNoticesAnEngineChangeAfterTheTagExpires) {
  log::Capture capture;
  {
    auto g = store_.leases().acquire("turn_complete", 5, 2, engine_.port());
    EXPECT_EQ(g.engine_tag(), "a.gguf@8192");
  }
  store_.record_slot_owner(2, 5);
  engine_.n_ctx = 16384;
  clock_.advance(29s);
  {
    auto g = store_.leases().acquire("turn_complete", 5, 2, engine_.port());
    EXPECT_EQ(g.engine_tag(), "a.gguf@8192");
  }
  EXPECT_EQ(store_.lookup_kv_slot_owner(2), 5);
  clock_.advance(2s);
  {
    auto g = store_.leases().acquire("turn_complete", 5, 2, engine_.port());
    EXPECT_EQ(g.engine_tag(), "a.gguf@16384");
    EXPECT_EQ(g.attempt(), 3u);
  }
  EXPECT_FALSE(store_.lookup_kv_slot_owner(2).has_value());
  EXPECT_TRUE(
      capture.contains(fmt::format("[SlotLease] slot 2 on port {}: the engine changed (a.gguf@8192 -> "
                                   "a.gguf@16384).                  Whatever KV is "
                                   "there belongs to neither conversation.",
                                   engine_.port())));
  const auto record = readiness_.lookup(engine_.port());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->engine_instance, "a.gguf@16384");
  EXPECT_EQ(record->last_loss, "the engine on this port changed from a.gguf@8192 to a.gguf@16384");
}

TEST_F(KvSlotPersistenceTest, LeaseSerialisesWorkOnOneSlot) {
  auto first = std::make_unique<SlotLeaseGuard>(store_.leases().acquire("a", 1, 1, engine_.port()));
  std::atomic<bool> second_in{false};
  std::thread t([&] {
    auto g = store_.leases().acquire("b", 1, 1, engine_.port());
    second_in = true;
  });
  // Another slot is not held up.
  { auto other = store_.leases().acquire("c", 2, 0, engine_.port()); }
  EXPECT_FALSE(second_in.load());
  first.reset();
  t.join();
  EXPECT_TRUE(second_in.load());
}

TEST_F(KvSlotPersistenceTest, AGlanceNeverWaitsForAHeldLease) {
  EXPECT_FALSE(store_.leases().glance(engine_.port(), 1).has_value()) << "never leased";
  {
    auto held = store_.leases().acquire("turn_start", 9, 1, engine_.port());
    const auto glance = store_.leases().glance(engine_.port(), 1);
    ASSERT_TRUE(glance.has_value());
    EXPECT_TRUE(glance->held);
    EXPECT_FALSE(glance->last_use.has_value());
  }
  const auto free = store_.leases().glance(engine_.port(), 1);
  ASSERT_TRUE(free.has_value());
  EXPECT_FALSE(free->held);
  ASSERT_TRUE(free->last_use.has_value());
  EXPECT_EQ(free->last_use->cid, 9);
  EXPECT_EQ(free->last_use->reason, "turn_start");
  EXPECT_EQ(free->last_use->engine_tag, "a.gguf@8192");
  store_.record_slot_owner(3, 12);
  store_.record_slot_owner(0, 0);  // not an owner
  EXPECT_EQ(store_.owned_slots(), (std::map<int32_t, int64_t>{{3, 12}}));
}

// A slot action never reaches the engine while an answer holds its slot or the whole port: the
// engine would park it, and a parked action strands the requests parked behind it. An answer on
// another slot does not hold it back.
TEST_F(KvSlotPersistenceTest, ASlotActionWaitsOnlyForWorkOnItsOwnSlot) {
  EXPECT_EQ(gates_.gate(engine_.port()), gates_.gate(engine_.port()));
  EXPECT_NE(gates_.gate(engine_.port()), gates_.gate(static_cast<uint16_t>(engine_.port() + 1)));
  store_.ensure_engine_slot_count(engine_.port());
  struct Case {
    const char* name;
    EngineClaim answer;
    bool save_waits;
  } cases[] = {
      {"an answer the engine places anywhere", EngineClaim::whole_port(), true},
      {"an answer on the save's slot", EngineClaim::of_slot(2), true},
      {"an answer on another slot", EngineClaim::of_slot(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(engine_.mutex);
      engine_.actions.clear();
    }
    auto answer = gates_.gate(engine_.port())->try_acquire(c.answer);
    ASSERT_TRUE(answer.has_value());
    std::atomic<bool> saved{false};
    // Conversation 8 is pinned to slot 2 of four (8 mod 3).
    std::thread t([&] { saved = store_.save_conversation_kv_slot("turn_complete", 8, 4, engine_.port()); });
    if (c.save_waits) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_TRUE(actions().empty()) << "the save went out while its slot was busy";
    } else {
      for (int i = 0; i < 500 && !saved.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(saved.load()) << "the save waited for an answer on another slot";
    }
    answer.reset();
    t.join();
    EXPECT_TRUE(saved.load());
    EXPECT_EQ(actions(), std::vector<std::string>{"save 2 {\"filename\":\"cid_8.slot\"}"});
    EXPECT_EQ(gates_.gate(engine_.port())->holding(), 0u) << "the save kept its turn";
  }
}

}  // namespace
}  // namespace sivo::lanes

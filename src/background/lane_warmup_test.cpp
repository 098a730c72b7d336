// The lane warm-ups against a scripted lane on a loopback port: the snapshot name and size rules,
// the preamble warm's restore, prefill and save (with the refused save's second try and a user
// message that takes the slot, no restore without a snapshot, and the light persona warmed after the
// full prompt), and the prefix cache warm-up's two prompts, its stand-aside for a waiting user
// message and its give-up; the node's own test for a waiting user message.
#include "background/lane_warmup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "chat/state/chat_state.h"
#include "chat/state/chat_turn_state.h"
#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "http/runtime.h"
#include "lanes/kv_slot_persistence.h"
#include "server/app_state.h"

namespace sivo::background {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(LaneWarmupRules, SnapshotNameFollowsTheModelAndThePrefix) {
  const std::regex shape("base-[A-Za-z0-9.-]*-[1-9a-f][0-9a-f]*\\.bin");
  const std::string plain = preamble_snapshot_name(std::string("tiny-llama.gguf"), "prefix");
  EXPECT_TRUE(plain.starts_with("base-tiny-llama.gguf-")) << plain;
  EXPECT_TRUE(std::regex_match(plain, shape)) << plain;
  // Only letters, digits, '-' and '.' of the model name stay; no model set reads as "model".
  EXPECT_TRUE(preamble_snapshot_name(std::string("org/My Model_7b:q4"), "p").starts_with("base-orgMyModel7bq4-"));
  EXPECT_TRUE(preamble_snapshot_name(std::nullopt, "p").starts_with("base-model-"));
  // Another prompt or another model never names the same file.
  EXPECT_NE(preamble_snapshot_name(std::string("a"), "prefix one"), preamble_snapshot_name(std::string("a"), "prefix two"));
  EXPECT_NE(preamble_snapshot_name(std::string("a"), "same"), preamble_snapshot_name(std::string("b"), "same"));
  EXPECT_EQ(preamble_snapshot_name(std::string("a"), "same"), preamble_snapshot_name(std::string("a"), "same"));
}

TEST(LaneWarmupRules, SavedSizesSlotsAndTheRenderedCut) {
  const std::tuple<uint64_t, uint64_t, bool> sizes[] = {
      {700, 1000, false}, {800, 1000, true}, {0, 0, true}, {0, 5, false}, {1200, 1000, true}};
  for (const auto& [saved, expected, kept] : sizes)
    EXPECT_EQ(snapshot_size_believable(saved, expected), kept) << saved << "/" << expected;
  // With the prefill's own count only that prefix (and the token sampled after it) is kept: a
  // larger prompt placed on the slot before the save (a turn's restored preamble) is refused too.
  const std::tuple<uint64_t, uint64_t, bool> exact[] = {{49, 49, true}, {50, 49, true}, {108, 49, false},
                                                        {14, 108, false}, {48, 49, false}};
  for (const auto& [saved, prefilled, kept] : exact)
    EXPECT_EQ(snapshot_size_believable(saved, 10, prefilled), kept) << saved << "/" << prefilled;
  const std::pair<std::string, std::optional<uint64_t>> answers[] = {
      {R"({"tokens_evaluated":49,"timings":{"prompt_n":3,"cache_n":1}})", 49},
      {R"({"timings":{"prompt_n":37,"cache_n":12}})", 49},
      {R"({"timings":{"prompt_n":37}})", 37},
      {R"({"content":""})", std::nullopt},
      {R"({"tokens_evaluated":0})", std::nullopt},
      {"not json", std::nullopt}};
  for (const auto& [body, tokens] : answers) EXPECT_EQ(prefilled_tokens(body), tokens) << body;

  const std::pair<uint32_t, uint32_t> slots[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {6, 1}};
  for (const auto& [planned, slot] : slots) EXPECT_EQ(preamble_warm_slot(planned), slot) << planned;

  const std::string marker(preamble_cut_marker());
  EXPECT_EQ(marker, "\x01SIVO_WARM_CUT\x01");
  EXPECT_EQ(prefix_before_cut(json{{"prompt", "<sys>hi</sys><user>" + marker + "</user>"}}.dump()),
            "<sys>hi</sys><user>");
  for (const std::string& bad : {std::string("not json"), json{{"prompt", "no marker"}}.dump(),
                                json{{"prompt", 3}}.dump(), json{{"text", marker}}.dump()})
    EXPECT_FALSE(prefix_before_cut(bad).has_value()) << bad;
}

// A scripted lane: each path (without its query) answers with a status and a body; the template
// route echoes the system text in front of the user text, as a chat template does.
class ScriptedLane {
 public:
  struct Reply {
    int status = 200;
    std::string body = "{}";
  };

  ScriptedLane()
      : server_([this](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& conn) {
          answer(req, conn);
        }) {}

  void set(const std::string& key, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[key] = std::move(reply);
  }
  // Further answers for a key, used one after the other before the fixed one.
  void queue(const std::string& key, Reply reply) {
    std::lock_guard lock(mutex_);
    queued_[key].push_back(std::move(reply));
  }
  // The completion route waits until released (a prefill that takes long), or answers again.
  void stall_completions(bool stall = true) { stall_completions_ = stall; }
  // The completion route answers once released (a prefill that takes long and ends).
  void hold_completions() { hold_completions_ = true; }
  // The template route answers without the rendered prompt.
  void fail_template() { fail_template_ = true; }

  uint16_t port() const { return server_.port(); }
  std::vector<sivo::testing::StubRequest> requests() const { return server_.requests(); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  size_t count(const std::string& target) const {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == target;
    return n;
  }
  void release() { server_.release(); }

 private:
  void answer(const sivo::testing::StubRequest& req, sivo::testing::StubConnection& conn) {
    const std::string key = req.method + " " + req.target.substr(0, req.target.find('?'));
    if (key == "POST /apply-template" && fail_template_) {
      conn.send_response(500, "application/json", "{}");
      return;
    }
    if (key == "POST /apply-template") {
      const json body = json::parse(req.body);
      const std::string rendered = "<|system|>" + body["messages"][0]["content"].get<std::string>() +
                                   "<|end|><|user|>" + body["messages"][1]["content"].get<std::string>();
      conn.send_response(200, "application/json", json{{"prompt", rendered}}.dump());
      return;
    }
    if (key == "POST /completion" && stall_completions_) {
      conn.wait_release();
      return;
    }
    if (key == "POST /completion" && hold_completions_) conn.wait_release();
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      if (auto q = queued_.find(key); q != queued_.end() && !q->second.empty()) {
        reply = q->second.front();
        q->second.erase(q->second.begin());
      } else if (auto it = replies_.find(key); it != replies_.end()) {
        reply = it->second;
      } else {
        reply = Reply{404, "{}"};
      }
    }
    conn.send_response(reply.status, "application/json", reply.body);
  }

  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, std::vector<Reply>> queued_;
  std::atomic<bool> stall_completions_{false};
  std::atomic<bool> hold_completions_{false};
  std::atomic<bool> fail_template_{false};
  sivo::testing::StubHttpServer server_;
};

constexpr std::string_view kSystem = "You are a brief assistant. Today is Monday.";
constexpr std::string_view kLight = "You are Sivo, the light persona.";

class LaneWarmupTask : public ::testing::Test {
 protected:
  void SetUp() override {
    lane.set("GET /health", {200, R"({"status":"ok"})"});
    lanes::KvSlotConfig config;
    config.slot_dir = slots_dir.path();
    config.client = &http;
    kv = std::make_unique<lanes::KvSlotPersistence>(config);
    setup.http = &http;
    setup.port = lane.port();
    // The stand-in is the node's own lane, which the node holds the launch key of.
    keys.set(lane.port(), "lane-key");
    setup.keys = &keys;
    setup.identity_prompt = "You are Sivo, the identity text.";
    setup.chat_system_prompt = []() -> boost::asio::awaitable<WarmSystemPrompt> {
      co_return WarmSystemPrompt{std::string(kSystem), false};
    };
    setup.active_model = [] { return std::optional<std::string>("tiny-llama.gguf"); };
    setup.user_message_waiting = [this] { return user_waiting.load(); };
    setup.chat_slots = [] { return 4u; };
    setup.kv = kv.get();
    setup.preamble_warm = &warm;
    setup.yield_check = 20ms;
  }
  void TearDown() override { state->tasks->cancel_and_join(5s); }

  // Runs one warm as a task of a real runtime, moving the manual clock on while it sleeps.
  void run(bool preamble) {
    server::BackgroundTask task;
    task.name = preamble ? "run_preamble_warm" : "run_prefix_cache_warmup";
    task.body = [this, preamble](std::shared_ptr<server::AppState>, server::TaskScope& scope) {
      return preamble ? warm_preamble(setup, scope) : warm_prefix_cache(setup, scope);
    };
    ASSERT_TRUE(state->tasks->start(**runtime, clock, state, std::move(task)));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      const auto statuses = state->tasks->statuses();
      if (!statuses.empty() && statuses[0].state != server::TaskState::running) break;
      if (on_tick) on_tick();
      clock.advance(1s);
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_NE(state->tasks->statuses().at(0).state, server::TaskState::running);
  }

  std::string prefix() const { return "<|system|>" + std::string(kSystem) + "<|end|><|user|>"; }
  std::string snapshot() const { return preamble_snapshot_name(std::string("tiny-llama.gguf"), prefix()); }
  std::string saved_body(uint64_t n) const { return json{{"n_saved", n}}.dump(); }

  ScriptedLane lane;
  HttpClient http;
  sivo::testing::TempDir slots_dir;
  std::unique_ptr<lanes::KvSlotPersistence> kv;
  std::atomic<bool> warm{false};
  std::atomic<bool> user_waiting{false};
  std::function<void()> on_tick;
  lanes::LaneApiKeys keys;
  LaneWarmupSetup setup;
  ManualClock clock;
  Result<std::unique_ptr<http::Runtime>> runtime = http::Runtime::create({});
  std::shared_ptr<server::AppState> state = server::build_app_state(server::AppStateInit{});
};

TEST_F(LaneWarmupTask, PrefillsThePinnedSlotSavesItAndKeepsOnlyTheCurrentSnapshot) {
  log::Capture capture;
  lane.set("POST /slots/1", {400, R"({"error":"no such file"})"});
  lane.set("POST /completion", {200, R"({"content":""})"});
  lane.queue("POST /slots/1", {400, "{}"});  // the restore finds nothing
  lane.queue("POST /slots/1", {200, saved_body(prefix().size() / 5)});
  std::ofstream(slots_dir.path() / "base-tiny-llama.gguf-123.bin") << "yesterday";
  std::ofstream(slots_dir.path() / snapshot()) << "today";
  std::ofstream(slots_dir.path() / "notes.bin") << "not ours";
  run(true);

  const auto targets = lane.targets();
  const std::vector<std::string> expected = {"GET /health", "POST /apply-template", "POST /slots/1?action=restore",
                                             "POST /completion", "POST /slots/1?action=save"};
  EXPECT_EQ(targets, expected);
  const auto requests = lane.requests();
  EXPECT_EQ(json::parse(requests[2].body), (json{{"filename", snapshot()}}));
  const json prefill = json::parse(requests[3].body);
  EXPECT_EQ(prefill["prompt"], prefix());
  EXPECT_EQ(prefill["n_predict"], 0);
  EXPECT_EQ(prefill["cache_prompt"], true);
  EXPECT_EQ(prefill["id_slot"], 1);
  EXPECT_EQ(prefill["chat_template_kwargs"]["enable_thinking"], false);
  EXPECT_EQ(json::parse(requests[4].body), (json{{"filename", snapshot()}}));

  EXPECT_TRUE(warm.load());
  EXPECT_TRUE(capture.contains(log::Stream::out, "[Warm] composing the chat block: compact=false len=" +
                                                     std::to_string(kSystem.size())));
  EXPECT_TRUE(capture.contains(log::Stream::out, "[Warm] system prefix prefilled in "));
  EXPECT_TRUE(capture.contains(log::Stream::out, "[SlotPersist] base preamble: saved"));
  EXPECT_TRUE(capture.contains(log::Stream::out, "(" + snapshot() + ") \xE2\x80\x94"));
  EXPECT_FALSE(fs::exists(slots_dir.path() / "base-tiny-llama.gguf-123.bin"));
  EXPECT_TRUE(fs::exists(slots_dir.path() / snapshot()));
  EXPECT_TRUE(fs::exists(slots_dir.path() / "notes.bin"));
}

TEST_F(LaneWarmupTask, ASnapshotOnDiskIsRestoredWithoutAPrefill) {
  log::Capture capture;
  lane.set("POST /slots/1", {200, "{}"});
  std::ofstream(slots_dir.path() / snapshot()) << "saved";
  run(true);
  EXPECT_EQ(lane.count("/completion"), 0u);
  EXPECT_TRUE(warm.load());
  // The slot holds the preamble, no conversation's text: the conversation pinned to it restores its
  // own snapshot when it is next asked, and no other conversation's switch saves the preamble as its.
  EXPECT_EQ(kv->lookup_kv_slot_owner(1), std::nullopt);
  EXPECT_TRUE(capture.contains(log::Stream::out, "[Warm] restored the cached preamble from disk (" + snapshot() +
                                                     ") \xE2\x80\x94" + std::string(30, ' ') +
                                                     "the first message skips the cold prefill"));
}

// The engine's turn is held from the prefill to the save: a chat turn's slot move that asks for
// the slot while the prefill runs comes after the save, so the snapshot holds the prefix and not
// the turn's preamble, and the turn's prompt is not replaced before its completion. A prefill or
// prefix warm that would start while a turn waits is not sent, and the slot's owner is forgotten.
TEST_F(LaneWarmupTask, TheEngineIsHeldFromThePrefillToTheSaveAndNoWarmWorkPassesAWaitingTurn) {
  log::Capture capture;
  lanes::EngineTurnGates gates;
  setup.gates = &gates;
  setup.chat_slots = [] { return 1u; };
  const uint64_t tokens = prefix().size() / 5;
  lane.set("POST /completion", {200, json{{"content", ""}, {"tokens_evaluated", tokens}}.dump()});
  lane.set("POST /slots/0", {200, saved_body(tokens)});
  lane.hold_completions();
  kv->record_slot_owner(0, 7);
  std::optional<size_t> saves_when_the_turn_came;
  std::thread slot_move;
  on_tick = [&] {
    if (slot_move.joinable() || lane.count("/completion") == 0) return;
    slot_move = std::thread([&] {
      auto turn = gates.gate(lane.port())->acquire(lanes::EngineClaim::of_slot(0));
      saves_when_the_turn_came = lane.count("/slots/0?action=save");
    });
    while (gates.gate(lane.port())->waiting() == 0) std::this_thread::yield();
    lane.release();
  };
  run(true);
  if (slot_move.joinable()) slot_move.join();
  ASSERT_TRUE(saves_when_the_turn_came.has_value());
  EXPECT_EQ(*saves_when_the_turn_came, 1u);
  EXPECT_TRUE(capture.contains(log::Stream::out, "[SlotPersist] base preamble: saved " + std::to_string(tokens)));
  EXPECT_EQ(kv->lookup_kv_slot_owner(0), std::nullopt);

  // The prefix warm takes the engine while a turn holds it; the turn's slot move and completion
  // come in between, so nothing is sent once the engine is free.
  on_tick = nullptr;
  state->tasks->cancel_and_join(5s);
  state = server::build_app_state(server::AppStateInit{});
  lane.set("POST /v1/chat/completions", {200, "{}"});
  std::optional<lanes::EngineTurn> held = gates.gate(lane.port())->acquire(lanes::EngineClaim::of_slot(0));
  on_tick = [&] {
    if (!held || gates.gate(lane.port())->waiting() == 0) return;
    user_waiting.store(true);
    held.reset();
  };
  run(false);
  EXPECT_EQ(lane.count("/v1/chat/completions"), 0u);
  EXPECT_TRUE(capture.contains(log::Stream::out, "[Sivo] Prefix cache warmup stopped: a user message is waiting"));
}

TEST_F(LaneWarmupTask, ASaveTooSmallIsRefusedAndTriedOnceMore) {
  log::Capture capture;
  lane.set("POST /completion", {200, "{}"});
  std::ofstream(slots_dir.path() / snapshot()) << "unreadable";
  lane.queue("POST /slots/1", {400, "{}"});                                 // restore
  lane.queue("POST /slots/1", {200, saved_body(prefix().size() / 10)});     // half the prefix: refused
  lane.set("POST /slots/1", {200, saved_body(prefix().size() / 10)});       // and again
  run(true);
  EXPECT_EQ(lane.count("/completion"), 2u);
  EXPECT_EQ(lane.count("/slots/1?action=save"), 2u);
  EXPECT_TRUE(capture.contains(log::Stream::err, "[SlotPersist] base preamble: REFUSING this snapshot"));
  EXPECT_TRUE(capture.contains(log::Stream::err, "[SlotPersist] base preamble (retry): REFUSING this snapshot"));
  EXPECT_TRUE(capture.contains(log::Stream::out, "[Warm] slot was taken during the save \xE2\x80\x94 prefilling once more"));
  EXPECT_FALSE(capture.contains("saved preamble KV"));
  // The prefill itself succeeded: the engine holds the prefix even without a snapshot.
  EXPECT_TRUE(warm.load());
}

// The engine empties a slot whose restore fails: on a one-slot lane a restore of a snapshot that
// was never saved would throw away the prompt a turn had just read into the slot.
TEST_F(LaneWarmupTask, WithoutASnapshotOnDiskNoRestoreIsAskedFor) {
  log::Capture capture;
  setup.chat_slots = [] { return 1u; };
  lane.set("POST /completion", {200, R"({"content":""})"});
  lane.set("POST /slots/0", {200, saved_body(prefix().size() / 5)});
  run(true);
  const std::vector<std::string> expected = {"GET /health", "POST /apply-template", "POST /completion",
                                             "POST /slots/0?action=save"};
  EXPECT_EQ(lane.targets(), expected);
  EXPECT_EQ(json::parse(lane.requests()[2].body)["prompt"], prefix());
  EXPECT_TRUE(warm.load());
  EXPECT_TRUE(capture.contains(log::Stream::out, "[Warm] saved preamble KV to disk in "));
  EXPECT_TRUE(capture.contains(log::Stream::out, "(" + snapshot() + ") \xE2\x80\x94" + std::string(38, ' ') +
                                                     "cold starts are warm from now on"));
}

// A short first message on the chat socket is sent with the light persona: the warm reads and
// saves that prefix too, after the full prompt, so the slot ends holding it, and both snapshots
// stay on disk and on offer.
TEST_F(LaneWarmupTask, TheLightPersonaIsWarmedAfterTheFullPromptAndBothAreKept) {
  log::Capture capture;
  setup.chat_slots = [] { return 1u; };
  setup.light_system_prompt = []() -> boost::asio::awaitable<std::string> { co_return std::string(kLight); };
  const std::string light_prefix = "<|system|>" + std::string(kLight) + "<|end|><|user|>";
  const std::string light_snapshot = preamble_snapshot_name(std::string("tiny-llama.gguf"), light_prefix);
  lane.set("POST /completion", {200, R"({"content":""})"});
  lane.queue("POST /slots/0", {200, saved_body(prefix().size() / 5)});
  lane.set("POST /slots/0", {200, saved_body(light_prefix.size() / 5)});
  run(true);

  const std::vector<std::string> expected = {"GET /health",          "POST /apply-template",
                                             "POST /completion",     "POST /slots/0?action=save",
                                             "POST /apply-template", "POST /completion",
                                             "POST /slots/0?action=save"};
  ASSERT_EQ(lane.targets(), expected);
  const auto requests = lane.requests();
  // Each list is the one the turn builds: the system text, then the user's message.
  const json rendered = json::parse(requests[4].body)["messages"];
  ASSERT_EQ(rendered.size(), 2u) << rendered.dump();
  EXPECT_EQ(rendered[0], (json{{"role", "system"}, {"content", kLight}}));
  EXPECT_EQ(rendered[1]["role"], "user");
  EXPECT_EQ(json::parse(requests[2].body)["prompt"], prefix());
  EXPECT_EQ(json::parse(requests[5].body)["prompt"], light_prefix);
  EXPECT_EQ(json::parse(requests[6].body), (json{{"filename", light_snapshot}}));
  EXPECT_TRUE(capture.contains(log::Stream::out, "[Warm] light prefix prefilled in "));
  EXPECT_TRUE(capture.contains(log::Stream::out, "[Warm] saved light preamble KV to disk in "));
  EXPECT_EQ(kv->preamble_snapshots(), (std::vector<std::string>{snapshot(), light_snapshot}));
}

// The node's own test for a waiting user message sees a running turn of either transport (the
// chat stream stamps no priority deadline), and stops seeing it once the turn has ended.
TEST(LaneWarmupNodeSetup, ARunningTurnCountsAsAWaitingUserMessage) {
  std::shared_ptr<server::AppState> state = server::build_app_state(server::AppStateInit{});
  const LaneWarmupSetup setup = node_lane_warmup_setup(state);
  ASSERT_TRUE(setup.user_message_waiting);
  EXPECT_FALSE(setup.user_message_waiting());
  {
    chat::InflightTurnGuard turn = chat::chat_state(*state).turns->inflight.register_inflight_chat_turn();
    EXPECT_TRUE(setup.user_message_waiting());
  }
  EXPECT_FALSE(setup.user_message_waiting());
}

// How many of the log's lines hold `needle`.
size_t lines_holding(const log::Capture& capture, std::string_view needle) {
  size_t n = 0;
  for (const log::CapturedLine& line : capture.lines()) n += line.text.find(needle) != std::string::npos;
  return n;
}

TEST_F(LaneWarmupTask, AUserMessageTakesTheSlotFromARunningPrefillWhichFollowsOnceItIsAnswered) {
  struct Case {
    const char* what;
    size_t messages;     // prefills a user message takes the slot from
    bool saved;          // the prefix is saved in the end
    size_t completions;  // prefills sent
  };
  const Case cases[] = {
      {"one message", 1, true, 2},
      {"two messages", 2, true, 3},
      {"a message at every start", kWarmPrefillAttempts, false, kWarmPrefillAttempts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log::Capture capture;
    ScriptedLane here;
    here.set("GET /health", {200, R"({"status":"ok"})"});
    here.set("POST /slots/1", {200, saved_body(prefix().size() / 5)});
    here.set("POST /completion", {200, R"({"content":""})"});
    here.stall_completions();
    setup.port = here.port();
    keys.set(here.port(), "lane-key");
    warm.store(false);
    user_waiting.store(false);
    // Each prefill that arrives while messages are left meets one (the person's turn takes the
    // slot); once the warm has yielded to it, the turn is over. The last prefill is answered.
    size_t yields = 0;
    on_tick = [&] {
      const size_t sent = here.count("/completion");
      const size_t yielded = lines_holding(capture, "[Warm] yielded the slot to a user message after ");
      if (yielded > yields) {
        yields = yielded;
        user_waiting.store(false);
      }
      if (sent > yields && yields < c.messages) user_waiting.store(true);
      if (sent >= c.messages) here.stall_completions(false);
    };
    run(true);
    here.release();
    state->tasks->cancel_and_join(5s);
    state = server::build_app_state(server::AppStateInit{});
    EXPECT_EQ(here.count("/completion"), c.completions);
    EXPECT_EQ(here.count("/slots/1?action=save"), c.saved ? 1u : 0u);
    EXPECT_EQ(warm.load(), c.saved);
    EXPECT_EQ(lines_holding(capture, "prefilling again once it is answered"), c.saved ? c.messages : c.messages - 1);
    EXPECT_EQ(capture.contains(log::Stream::out, "the snapshot is skipped this launch"), !c.saved);
  }
}

TEST_F(LaneWarmupTask, AWaitingUserGoesFirstAndAnUnrenderedTemplateEndsTheWarmEarly) {
  {
    log::Capture capture;
    lane.set("POST /slots/1", {200, saved_body(prefix().size() / 5)});
    lane.set("POST /completion", {200, R"({"content":""})"});
    user_waiting.store(true);
    // The person's turn runs for a few of the clock's seconds once the warm has seen it waiting
    // (counted from that line, not from the start: on a loaded machine the task may not have
    // looked yet); nothing is prefilled meanwhile.
    int ticks = 0;
    size_t sent_while_waiting = 0;
    on_tick = [&] {
      if (lines_holding(capture, "[Warm] a user message is waiting") == 0) return;
      if (++ticks < 5) return;
      if (user_waiting.load()) sent_while_waiting = lane.count("/completion");
      user_waiting.store(false);
    };
    run(true);
    EXPECT_EQ(sent_while_waiting, 0u);
    EXPECT_EQ(lane.count("/completion"), 1u);
    EXPECT_EQ(lane.count("/slots/1?action=save"), 1u);
    EXPECT_TRUE(warm.load());
    EXPECT_TRUE(capture.contains(log::Stream::out,
                                 "[Warm] a user message is waiting - the warm prefill follows once it is answered"));
  }
  on_tick = nullptr;
  state->tasks->cancel_and_join(5s);
  state = server::build_app_state(server::AppStateInit{});
  {
    log::Capture capture;
    ScriptedLane here;
    here.set("GET /health", {200, R"({"status":"ok"})"});
    setup.port = here.port();
    keys.set(here.port(), "lane-key");
    user_waiting.store(false);
    warm.store(false);
    here.fail_template();
    run(true);
    EXPECT_EQ(here.count("/completion"), 0u);
    EXPECT_FALSE(warm.load());
    EXPECT_TRUE(capture.contains(log::Stream::out,
                                 "[Warm] could not render the template \xE2\x80\x94 skipping the cold-start snapshot"));
  }
}

TEST_F(LaneWarmupTask, ThePrefixCacheWarmupSendsBothPromptsOnceTheLaneIsHealthy) {
  log::Capture capture;
  lane.set("GET /health", {200, "{}"});
  lane.queue("GET /health", {503, "{}"});
  lane.queue("GET /health", {503, "{}"});
  lane.queue("POST /v1/chat/completions", {500, "{}"});
  lane.set("POST /v1/chat/completions", {200, "{}"});
  run(false);
  EXPECT_EQ(lane.count("/health"), 3u);
  std::vector<json> sent;
  for (const auto& r : lane.requests())
    if (r.target == "/v1/chat/completions") sent.push_back(json::parse(r.body));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["messages"][0]["content"], kSystem);
  EXPECT_EQ(sent[1]["messages"][0]["content"], "You are Sivo, the identity text.");
  for (const json& body : sent) {
    EXPECT_EQ(body["messages"][1], (json{{"role", "user"}, {"content", "."}}));
    EXPECT_EQ(body["max_tokens"], 0);
    EXPECT_EQ(body["cache_prompt"], true);
    EXPECT_EQ(body["stream"], false);
  }
  EXPECT_TRUE(capture.contains(log::Stream::err,
                               "[Sivo] Prefix cache warmup failed: compact-chat-system warmup returned 500"));
  EXPECT_TRUE(capture.contains(log::Stream::out, "[Sivo] Prefix cache warmed: sse-identity-system"));
}

// Each prompt the lane took is counted by the lane's tokenizer and kept as a measured block, so a
// later estimate of a message that begins with it counts it exactly; a prompt the lane refused is
// not measured.
TEST_F(LaneWarmupTask, ThePrefixCacheWarmupKeepsTheLanesCountOfEachPromptItTook) {
  log::Capture capture;
  context::MeasuredBlockCache measured;
  setup.measured_blocks = &measured;
  lane.queue("POST /v1/chat/completions", {500, "{}"});
  lane.set("POST /v1/chat/completions", {200, "{}"});
  lane.set("POST /tokenize", {200, R"({"tokens":[1,2,3,4,5,6,7]})"});
  run(false);
  std::vector<json> asked;
  for (const auto& r : lane.requests())
    if (r.target == "/tokenize") asked.push_back(json::parse(r.body));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (json{{"content", "You are Sivo, the identity text."}, {"add_special", false}}));
  const std::string message = "You are Sivo, the identity text.\n\nMore after it.";
  const auto found = measured.lookup_prefix(message);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, std::string_view("You are Sivo, the identity text.").size());
  EXPECT_EQ(found->second, 7u);
  EXPECT_FALSE(measured.lookup_prefix(std::string(kSystem)).has_value()) << "the refused prompt is not measured";
  EXPECT_TRUE(capture.contains(log::Stream::out, "[Sivo] Prefix cache measured: sse-identity-system is 7 tokens"));
}

TEST_F(LaneWarmupTask, ThePrefixCacheWarmupWaitsForThePreambleWarmToEnd) {
  lane.set("POST /v1/chat/completions", {200, "{}"});
  std::atomic<bool> settled{false};
  std::atomic<int> asked_unsettled{0};
  size_t sent_while_unsettled = 0;
  setup.preamble_settled = [&] {
    if (settled.load()) return true;
    asked_unsettled.fetch_add(1);
    return false;
  };
  // The preamble warm ends once the warm-up has found it running and waited a few times.
  on_tick = [&] {
    if (settled.load()) return;
    sent_while_unsettled = std::max(sent_while_unsettled, lane.count("/v1/chat/completions"));
    if (asked_unsettled.load() >= 3) settled.store(true);
  };
  run(false);
  EXPECT_TRUE(settled.load()) << "the warm-up ended without waiting for the preamble warm";
  EXPECT_EQ(sent_while_unsettled, 0u);
  EXPECT_EQ(lane.count("/v1/chat/completions"), 2u);
}

TEST_F(LaneWarmupTask, ThePrefixCacheWarmupStandsAsideForAWaitingUserMessage) {
  log::Capture capture;
  lane.set("POST /v1/chat/completions", {200, "{}"});
  user_waiting.store(true);
  run(false);
  EXPECT_EQ(lane.count("/v1/chat/completions"), 0u);
  EXPECT_TRUE(capture.contains(log::Stream::out, "[Sivo] Prefix cache warmup stopped: a user message is waiting"));
}

TEST_F(LaneWarmupTask, ThePrefixCacheWarmupGivesUpOnALaneThatNeverAnswers) {
  log::Capture capture;
  lane.set("GET /health", {503, "{}"});
  run(false);
  EXPECT_EQ(lane.count("/health"), static_cast<size_t>(kPrefixWarmHealthPolls));
  EXPECT_EQ(lane.count("/v1/chat/completions"), 0u);
  EXPECT_TRUE(capture.contains(log::Stream::err, "[Sivo] Prefix cache warmup skipped: llama-server health not ready on :" +
                                                     std::to_string(lane.port())));
}

}  // namespace
}  // namespace sivo::background

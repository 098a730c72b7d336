// The chat-lane prewarm against a scripted lane on a real socket (health, slots, template and
// prefill answers as a llama-server gives them), with the node's own probes: which request it
// sends, with what body and slot, and when it stands down without sending any.
#include "chat/turn/chat_lane_prewarm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_probes.h"
#include "lanes/work_admission.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

// How the scripted lane answers.
struct PrewarmLaneScript {
  int health = 200;
  std::string slots = R"([{"id":0,"is_processing":false},{"id":1,"is_processing":false}])";
  int template_status = 200;
  std::string template_prompt;  // "{marker}" is replaced by the marker
  int prefill_status = 200;
  int busy_slot_reads = 0;  // the first reads of /slots find a slot processing
};

class PrewarmLane {
 public:
  explicit PrewarmLane(PrewarmLaneScript script)
      : script_(std::move(script)),
        server_([this](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
          answer(r, c);
        }) {}
  uint16_t port() const { return server_.port(); }
  // The POSTs the lane received: path and body.
  std::vector<std::pair<std::string, json>> posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  std::vector<std::string> authorizations() const {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }

 private:
  void answer(const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
    if (r.method == "GET" && r.target == "/health") {
      c.send_response(script_.health, "application/json", R"({"status":"ok"})");
      return;
    }
    if (r.method == "GET" && r.target == "/slots") {
      std::string slots = script_.slots;
      {
        std::lock_guard lock(mutex_);
        if (busy_reads_left_ > 0) {
          --busy_reads_left_;
          slots = R"([{"id":0,"is_processing":true}])";
        }
      }
      c.send_response(200, "application/json", slots);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      posts_.emplace_back(r.target, json::parse(r.body, nullptr, false));
      authorizations_.push_back(r.header("authorization"));
    }
    if (r.target == "/apply-template") {
      std::string prompt = script_.template_prompt;
      if (const size_t at = prompt.find("{marker}"); at != std::string::npos)
        prompt.replace(at, 8, std::string(kPrewarmCutMarker));
      c.send_response(script_.template_status, "application/json", json{{"prompt", prompt}}.dump());
      return;
    }
    const int status = r.target == "/completion" ? script_.prefill_status : 200;
    c.send_response(status, "application/json", R"({"content":""})");
  }

  PrewarmLaneScript script_;
  mutable std::mutex mutex_;
  int busy_reads_left_ = script_.busy_slot_reads;
  std::vector<std::pair<std::string, json>> posts_;
  std::vector<std::string> authorizations_;
  sivo::testing::StubHttpServer server_;
};

struct PrewarmRun {
  std::vector<std::pair<std::string, json>> posts;
  std::vector<std::string> authorizations;
  std::vector<std::string> lines;
};

std::vector<json> prewarm_history() {
  return {json{{"role", "system"}, {"content", "You are Sivo."}}, json{{"role", "user"}, {"content", "hi"}},
          json{{"role", "assistant"}, {"content", "hello"}}};
}

// One prewarm against a lane with `script`; `inflight` answers each in-flight read in turn (the
// last one repeats).
PrewarmRun run_prewarm_against(PrewarmLaneScript script, uint32_t slots, int64_t cid,
                               std::vector<int32_t> inflight = {0}, std::atomic<bool>* noted = nullptr,
                               PrewarmOccasion occasion = PrewarmOccasion::viewed,
                               const std::function<void(uint16_t)>& with_lane = {},
                               lanes::EngineTurnGates* gates = nullptr,
                               std::function<std::optional<int64_t>(int32_t)> slot_owner = {}) {
  PrewarmLane lane(std::move(script));
  if (with_lane) with_lane(lane.port());
  HttpClient http;
  lanes::LaneApiKeys keys;
  keys.set(lane.port(), "lane-key-1");
  std::atomic<bool> own_flag{false};
  ChatPrewarmReach reach;
  reach.http = &http;
  reach.port = lane.port();
  reach.api_keys = &keys;
  reach.gates = gates;
  auto reads = std::make_shared<size_t>(0);
  reach.inflight_turns = [inflight, reads] { return inflight[std::min((*reads)++, inflight.size() - 1)]; };
  reach.slot_count = [slots] { return slots; };
  reach.slot_owner = std::move(slot_owner);
  reach.single_slot_noted = noted != nullptr ? noted : &own_flag;
  reach.after_turn_patience = std::chrono::milliseconds(400);
  log::Capture capture;
  sivo::testing::run_awaitable(run_chat_prewarm(cid, prewarm_history(), reach, occasion));
  PrewarmRun run{lane.posts(), lane.authorizations(), {}};
  for (const auto& line : capture.lines()) run.lines.push_back(line.text);
  return run;
}

TEST(ChatLanePrewarm, TheExactPrefixIsPrefilledIntoTheConversationsSlot) {
  PrewarmLaneScript script;
  script.template_prompt = "system: You are Sivo.\nuser: hi\nassistant: hello\nuser: {marker}\n";
  const PrewarmRun run = run_prewarm_against(script, 3, 5);
  ASSERT_EQ(run.posts.size(), 2u);
  EXPECT_EQ(run.posts[0].first, "/apply-template");
  const json& sent = run.posts[0].second["messages"];
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3], (json{{"role", "user"}, {"content", std::string(kPrewarmCutMarker)}}));
  EXPECT_EQ(run.posts[1].first, "/completion");
  const json& body = run.posts[1].second;
  const std::string prefix = "system: You are Sivo.\nuser: hi\nassistant: hello\nuser: ";
  EXPECT_EQ(body["prompt"], prefix);
  EXPECT_EQ(body["n_predict"], 0);
  EXPECT_EQ(body["max_tokens"], 1);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["cache_prompt"], true);
  EXPECT_EQ(body["id_slot"], 5 % 2) << "the slot the conversation's turns use";
  for (const std::string& auth : run.authorizations) EXPECT_EQ(auth, "Bearer lane-key-1");
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_TRUE(run.lines[0].starts_with("[Prewarm] exact prefix for cid=5 (3 messages, " +
                                       std::to_string(prefix.size()) + " chars) hot in "))
      << run.lines[0];
  EXPECT_TRUE(run.lines[0].ends_with("ms - the next message continues from it")) << run.lines[0];
}

TEST(ChatLanePrewarm, WithoutAnExactPrefixTheMessagesArePrefilledWithADot) {
  struct Case {
    const char* what;
    int template_status;
    std::string template_prompt;
    int64_t cid;
  };
  const std::vector<Case> cases = {
      {"the template escapes the marker", 200, "user: \\u0001SIVO_PREWARM_CUT\\u0001", 4},
      {"the template drops the marker", 200, "system: You are Sivo.\nuser: ", 4},
      {"the template call fails", 404, "", 4},
      {"a conversation id of 0 pins no slot", 200, "no marker", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrewarmLaneScript script;
    script.template_status = c.template_status;
    script.template_prompt = c.template_prompt;
    const PrewarmRun run = run_prewarm_against(script, 2, c.cid);
    ASSERT_EQ(run.posts.size(), 2u);
    EXPECT_EQ(run.posts[1].first, "/v1/chat/completions");
    const json& body = run.posts[1].second;
    EXPECT_EQ(body["max_tokens"], 0);
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_EQ(body["cache_prompt"], true);
    ASSERT_EQ(body["messages"].size(), 4u);
    EXPECT_EQ(body["messages"][3], (json{{"role", "user"}, {"content", "."}}));
    EXPECT_EQ(body.contains("id_slot"), c.cid > 0);
    ASSERT_EQ(run.lines.size(), 1u);
    // The character count is the contents' bytes: "You are Sivo." + "hi" + "hello".
    EXPECT_TRUE(run.lines[0].starts_with("[Prewarm] exact prefix for cid=" + std::to_string(c.cid) +
                                         " (3 messages, 20 chars) hot in "))
        << run.lines[0];
  }
}

TEST(ChatLanePrewarm, StandsDownWithoutARequestWhenTheLaneCannotTakeIt) {
  const std::string busy = R"([{"id":0,"is_processing":false},{"id":1,"is_processing":true}])";
  // More than the probe reads: the cut text does not parse, so the lane counts as idle.
  const std::string huge = "[" + std::string(300 * 1024, ' ') + R"({"id":0,"is_processing":true}])";
  struct Case {
    const char* what;
    int health;
    std::string slots;
    std::vector<int32_t> inflight;
    size_t posts;
  };
  const std::vector<Case> cases = {
      {"a turn in flight", 200, "", {1}, 0},
      {"a turn admitted while the probes ran", 200, "", {0, 1}, 0},
      {"the lane is down", 503, "", {0}, 0},
      {"a slot is processing", 200, busy, {0}, 0},
      {"a slots answer past the read limit", 200, huge, {0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrewarmLaneScript script;
    script.health = c.health;
    if (!c.slots.empty()) script.slots = c.slots;
    script.template_prompt = "user: {marker}";
    const PrewarmRun run = run_prewarm_against(script, 2, 3, c.inflight);
    EXPECT_EQ(run.posts.size(), c.posts);
    EXPECT_EQ(run.lines.size(), c.posts == 0 ? 0u : 1u);
  }
}

TEST(ChatLanePrewarm, ASingleSlotLaneIsNamedOnceAndNeverPrefilled) {
  std::atomic<bool> noted{false};
  PrewarmLaneScript script;
  script.template_prompt = "user: {marker}";
  const PrewarmRun first = run_prewarm_against(script, 1, 3, {0}, &noted);
  const PrewarmRun second = run_prewarm_against(script, 1, 3, {0}, &noted);
  EXPECT_TRUE(first.posts.empty());
  EXPECT_TRUE(second.posts.empty());
  ASSERT_EQ(first.lines.size(), 1u);
  EXPECT_EQ(first.lines[0],
            "[Prewarm] standing down for this session: the chat lane has one slot, so a prefill here would "
            "queue in "
            "front of the message it was meant to speed up");
  EXPECT_TRUE(second.lines.empty());
}

// After a turn the conversation that just answered is prefilled on a one-slot lane too, with the
// turn that just ended still counted; a second turn in flight or a busy lane still stops it.
TEST(ChatLanePrewarm, AfterATurnTheNextPromptIsPrefilledEvenOnOneSlot) {
  const std::string busy = R"([{"id":0,"is_processing":true}])";
  struct Case {
    const char* what;
    uint32_t slots;
    std::vector<int32_t> inflight;
    std::string slots_answer;
    size_t posts;
    int busy_slot_reads = 0;
  };
  const std::vector<Case> cases = {
      {"one slot, nothing else in flight", 1, {0}, "", 2},
      {"one slot, the ended turn still counted", 1, {1}, "", 2},
      {"two slots, the ended turn still counted", 2, {1}, "", 2},
      {"another turn in flight", 1, {2}, "", 0},
      {"another turn admitted while the probes ran", 1, {1, 2}, "", 0},
      {"the slot is processing", 1, {1}, busy, 0},
      {"the slot is processing at first, then idle", 1, {1}, "", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> noted{false};
    PrewarmLaneScript script;
    script.template_prompt = "system: You are Sivo.\nuser: hi\nassistant: hello\nuser: {marker}\n";
    if (!c.slots_answer.empty()) script.slots = c.slots_answer;
    script.busy_slot_reads = c.busy_slot_reads;
    const PrewarmRun run =
        run_prewarm_against(script, c.slots, 7, c.inflight, &noted, PrewarmOccasion::after_turn);
    ASSERT_EQ(run.posts.size(), c.posts);
    EXPECT_FALSE(noted.load()) << "no stand-down notice after a turn";
    if (c.posts == 0) {
      // A lane still busy once the prefill's patience is over is named; another turn is not.
      const std::vector<std::string> expected =
          c.slots_answer.empty() ? std::vector<std::string>{}
                                 : std::vector<std::string>{"[Prewarm] skipped: a slot of the lane was still "
                                                            "processing after the turn"};
      EXPECT_EQ(run.lines, expected);
      continue;
    }
    EXPECT_EQ(run.posts[1].first, "/completion");
    EXPECT_EQ(run.posts[1].second["prompt"], "system: You are Sivo.\nuser: hi\nassistant: hello\nuser: ");
    EXPECT_EQ(run.posts[1].second["n_predict"], 0);
    EXPECT_EQ(run.posts[1].second.contains("id_slot"), c.slots >= 2);
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_TRUE(
        run.lines[0].starts_with("[Prewarm] next turn's prefix after the turn for cid=7 (3 messages, "))
        << run.lines[0];
  }
}

// The turn's slot snapshot is saved beside the prefill after it and may still hold the slot when
// the prefill comes to the engine: the prefill waits for the save instead of giving up unseen,
// and a turn that starts meanwhile still comes first.
TEST(ChatLanePrewarm, AfterATurnThePrefillWaitsForTheSlotSaveButNotForANewTurn) {
  struct Case {
    const char* what;
    std::vector<int32_t> inflight;
    size_t posts;
  };
  const std::vector<Case> cases = {
      {"the save ends, nothing else starts", {1}, 2},
      {"another turn starts while the save runs", {1, 1, 1, 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lanes::EngineTurnGates gates;
    std::optional<lanes::EngineTurn> save;
    std::thread release;
    // The save holds the lane's one slot from before the prefill starts until a moment later.
    auto hold_while_saving = [&](uint16_t port) {
      save = gates.gate(port)->try_acquire(lanes::EngineClaim::of_slot(0));
      ASSERT_TRUE(save);
      release = std::thread([&save] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        save.reset();
      });
    };
    PrewarmLaneScript script;
    script.template_prompt = "system: You are Sivo.\nuser: hi\nassistant: hello\nuser: {marker}\n";
    const PrewarmRun run = run_prewarm_against(script, 1, 7, c.inflight, nullptr, PrewarmOccasion::after_turn,
                                               hold_while_saving, &gates);
    release.join();
    ASSERT_EQ(run.posts.size(), c.posts);
    EXPECT_EQ(run.posts[0].first, "/apply-template");
    if (c.posts == 2) {
      EXPECT_EQ(run.posts[1].first, "/completion");
      ASSERT_EQ(run.lines.size(), 1u);
      EXPECT_TRUE(run.lines[0].starts_with("[Prewarm] next turn's prefix after the turn for cid=7"));
    } else {
      EXPECT_TRUE(run.lines.empty());
    }
  }
}

// A new conversation's turn may begin as the last one ends: the count of turns in flight stays at
// one, yet the lane's one slot has been handed to the new conversation. The prefill of the old
// conversation's next prompt stands down then, whether the slot was handed on before it began or
// while it waited for the old turn's save; it would put the old conversation back into the slot
// the new turn reads.
TEST(ChatLanePrewarm, AfterATurnThePrefillLeavesASlotHandedToAnotherConversation) {
  struct Case {
    const char* what;
    std::vector<std::optional<int64_t>> owners;  // each read of the slot's owner in turn (the last repeats)
    size_t posts;
  };
  const std::vector<Case> cases = {
      {"the slot is still the conversation's", {7}, 2},
      {"no owner is known", {std::nullopt}, 2},
      {"handed to another conversation before the prefill began", {8}, 0},
      {"handed on while the prefill waited for the save", {7, 7, 7, 8}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lanes::EngineTurnGates gates;
    std::optional<lanes::EngineTurn> save;
    std::thread release;
    auto hold_while_saving = [&](uint16_t port) {
      save = gates.gate(port)->try_acquire(lanes::EngineClaim::of_slot(0));
      ASSERT_TRUE(save);
      release = std::thread([&save] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        save.reset();
      });
    };
    auto reads = std::make_shared<size_t>(0);
    auto owner = [owners = c.owners, reads](int32_t slot) {
      EXPECT_EQ(slot, 0);
      return owners[std::min((*reads)++, owners.size() - 1)];
    };
    PrewarmLaneScript script;
    script.template_prompt = "system: You are Sivo.\nuser: hi\nassistant: hello\nuser: {marker}\n";
    const PrewarmRun run = run_prewarm_against(script, 1, 7, {1}, nullptr, PrewarmOccasion::after_turn,
                                               hold_while_saving, &gates, owner);
    release.join();
    ASSERT_EQ(run.posts.size(), c.posts);
    if (c.posts == 2) {
      EXPECT_EQ(run.posts[1].first, "/completion");
    }
    EXPECT_EQ(run.lines.size(), c.posts == 2 ? 1u : 0u);
  }
}

// Beside the turn it prepares, the answer's prompt is prefilled on the conversation's slot while
// the turn's own reads keep the lane's other slot busy; a one-slot lane or another turn in flight
// stops it.
TEST(ChatLanePrewarm, BesideItsTurnTheAnswerPromptIsPrefilledWhileTheOtherSlotWorks) {
  const std::string reading = R"([{"id":0,"is_processing":false},{"id":1,"is_processing":true}])";
  struct Case {
    const char* what;
    uint32_t slots;
    std::vector<int32_t> inflight;
    size_t posts;
  };
  const std::vector<Case> cases = {
      {"two slots, the turn's read on the other one", 2, {1}, 1},
      {"one slot", 1, {1}, 0},
      {"another turn in flight", 2, {2}, 0},
      {"another turn admitted while the probes ran", 2, {1, 2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> noted{false};
    PrewarmLaneScript script;
    script.slots = reading;
    const PrewarmRun run =
        run_prewarm_against(script, c.slots, 7, c.inflight, &noted, PrewarmOccasion::this_turn);
    ASSERT_EQ(run.posts.size(), c.posts);
    EXPECT_FALSE(noted.load()) << "no stand-down notice beside a turn";
    if (c.posts == 0) {
      EXPECT_TRUE(run.lines.empty());
      continue;
    }
    // The prompt is the answer's whole list, rendered by the lane as the answer's request is: no
    // template call, no stand-in message after it.
    EXPECT_EQ(run.posts[0].first, "/v1/chat/completions");
    const json& body = run.posts[0].second;
    EXPECT_EQ(body["messages"], json(prewarm_history()));
    EXPECT_EQ(body["max_tokens"], 0);
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["cache_prompt"], true);
    // Of two slots the last is lent to decision reads: every conversation answers on the first.
    EXPECT_EQ(body["id_slot"], 0) << "the slot the conversation's answer uses";
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_TRUE(run.lines[0].starts_with(
        "[Prewarm] the turn's answer prompt beside its reads for cid=7 (3 messages, 20 chars) hot in "))
        << run.lines[0];
    EXPECT_TRUE(run.lines[0].ends_with("ms - the answer continues from it")) << run.lines[0];
  }
}

TEST(ChatLanePrewarm, AFailedPrefillIsLoggedAsSkipped) {
  PrewarmLaneScript script;
  script.template_prompt = "user: {marker}";
  script.prefill_status = 500;
  const PrewarmRun run = run_prewarm_against(script, 2, 3);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0], "[Prewarm] skipped: prefill returned 500 Internal Server Error");
}

}  // namespace
}  // namespace sivo::chat

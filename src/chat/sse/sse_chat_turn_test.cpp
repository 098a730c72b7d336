// The server-sent-events chat turn against a scripted engine on a real loopback socket and a real
// database file: the events of a local answer and what is saved, the refusal of a prompt that
// cannot fit, our system text ahead of a client's, a client that has gone, a context refusal
// answered with the older half dropped, and the coded error when no engine answers.
#include "chat/sse/sse_chat_turn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "chat/state/chat_time_limits.h"
#include "chat/state/chat_turn_state.h"
#include "chat/turn/testing/scripted_lane.h"
#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/stores/users.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

using testing::delta;
using testing::ScriptedLane;
using testing::sse_chunk;
using testing::stream_words;

class SseTurnTest : public ::testing::Test {
 protected:
  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db((dir.path() / "t.db").string()));
  ScriptedLane lane;
  std::vector<std::string> events;
  bool client_gone = false;
  uint32_t window = 8192;
  log::Capture capture;

  int64_t conversation() {
    EXPECT_TRUE(db::get_or_create_user_id(*state->database, "owner").has_value());
    auto id = db::insert_conversation_row(*state->database, nullptr, "t");
    EXPECT_TRUE(id.has_value()) << id.error().message;
    return id ? *id : 0;
  }

  SseTurnServices services() {
    SseTurnServices s;
    const uint16_t lane_port = lane.server.port();
    // Every port of the turn reaches the scripted lane except the Ollama ports, which refuse.
    s.base_url = [lane_port](uint16_t port) {
      return port == lane_port ? "http://127.0.0.1:" + std::to_string(lane_port)
                               : std::string("http://127.0.0.1:1");
    };
    s.resolve_window = [this](const SseTurnRequest&,
                              uint32_t) -> asio::awaitable<lanes::ContextWindowResolution> {
      lanes::ContextWindowResolution r;
      r.context_window = r.desired_context_window = r.theoretical_context_window = window;
      r.backend_context_source = "test";
      co_return r;
    };
    s.probe_lane_ready = [](uint16_t) -> asio::awaitable<bool> { co_return true; };
    return s;
  }

  SseTurnRequest request(int64_t cid, std::vector<json> history, bool stored_user = false) {
    SseTurnRequest r;
    r.conversation_id = cid;
    r.history = std::move(history);
    r.user_text = r.history.empty() ? "" : r.history.back().value("content", "");
    r.user_message_stored = stored_user;
    r.model_spec = "tiny.gguf";
    r.lane_port = lane.server.port();
    r.app = state.get();
    r.events = [this](std::string data) -> asio::awaitable<bool> {
      if (client_gone) co_return false;
      events.push_back(std::move(data));
      co_return true;
    };
    return r;
  }

  void run(SseTurnRequest r, SseTurnServices s) {
    sivo::testing::run_awaitable(run_sse_chat_turn(std::move(r), std::move(s)));
  }

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e == "[DONE]" ? e : json::parse(e).value("type", "?"));
    return out;
  }
  json stored(int64_t cid) { return *db::recent_messages(*state->database, cid, -1); }
};

TEST_F(SseTurnTest, ALocalAnswerStreamsTokensThenUsageThenTheEndMarkerAndIsSaved) {
  lane.scripts.push_back([](auto& c) { stream_words(c, {"Hello", " there", "."}); });
  const int64_t cid = conversation();
  run(request(cid, {json{{"role", "user"}, {"content", "hi"}}}), services());
  EXPECT_EQ(types(),
            (std::vector<std::string>{"response_status", "token", "token", "token", "usage", "[DONE]"}));
  const json usage = json::parse(events[events.size() - 2]);
  EXPECT_EQ(usage["model"], "tiny.gguf");
  EXPECT_EQ(usage["engine_prompt_n"], 17);
  EXPECT_EQ(usage["context_window"], 8192);
  const json rows = stored(cid);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["content"], "hi");  // not stored by the route: the turn stores it once
  EXPECT_EQ(rows[1]["role"], "assistant");
  EXPECT_EQ(rows[1]["content"], "Hello there.");
  ASSERT_EQ(lane.bodies.size(), 1u);
  EXPECT_EQ(lane.bodies[0]["stream"], true);
  EXPECT_EQ(lane.bodies[0]["cache_prompt"], true);
  EXPECT_EQ(lane.bodies[0]["return_progress"], true);
  // The prompt head is watched for prefix breaks, and the engine's own prompt count is kept as the
  // conversation's measured reuse.
  EXPECT_TRUE(capture.contains("[PromptHead] conversation=" + std::to_string(cid)));
  const auto reuse = chat_state(*state).caches.measured_reuse.find(cid);
  ASSERT_TRUE(reuse.has_value());
  EXPECT_EQ(reuse->engine_reprocessed_tokens, 17u);
}

TEST_F(SseTurnTest, TheRequestsAnswerLimitCapsTheReplyAllowanceAndNeverRaisesIt) {
  struct Case {
    std::optional<uint32_t> limit;
    bool capped;  // the engine is asked for exactly the limit
  };
  for (const Case& c : {Case{64, true}, Case{std::nullopt, false}, Case{1'000'000, false}}) {
    lane.bodies.clear();
    lane.scripts.push_back([](auto& conn) { stream_words(conn, {"Hi."}); });
    SseTurnRequest r = request(conversation(), {json{{"role", "user"}, {"content", "hi"}}});
    r.answer_limit = c.limit;
    run(std::move(r), services());
    ASSERT_EQ(lane.bodies.size(), 1u);
    const uint32_t asked = lane.bodies[0]["max_tokens"].get<uint32_t>();
    if (c.capped) {
      EXPECT_EQ(asked, 64u);
    } else {
      // The window's own allowance: a few thousand tokens of the 8192.
      EXPECT_GT(asked, 1000u);
      EXPECT_LT(asked, window);
    }
  }
}

TEST_F(SseTurnTest, OurSystemTextLeadsAndAClientSystemMessageFollowsIt) {
  lane.scripts.push_back([](auto& c) { stream_words(c, {"Ok"}); });
  SseTurnServices s = services();
  s.build_system_prompt = [](const SseTurnRequest&) -> asio::awaitable<std::optional<TurnSystemPrompt>> {
    co_return TurnSystemPrompt{"SAFETY TEXT", false};
  };
  run(request(0, {json{{"role", "system"}, {"content", "You are a pirate."}},
                  json{{"role", "user"}, {"content", "hi"}}}),
      std::move(s));
  ASSERT_EQ(lane.bodies.size(), 1u);
  const json& messages = lane.bodies[0]["messages"];
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  const std::string system = messages[0]["content"];
  const auto ours = system.find("SAFETY TEXT");
  const auto theirs = system.find("You are a pirate.");
  ASSERT_NE(ours, std::string::npos) << system;
  ASSERT_NE(theirs, std::string::npos) << system;
  EXPECT_LT(ours, theirs);
  EXPECT_TRUE(capture.contains("[SSE] system block compact=false len=11"));
}

// The web step runs beside the answer: a lookup that comes back while the answer is streaming
// stops it, the text the client was shown is taken back, and the answer is asked again with the
// lookup block; the reply kept is the second one.
TEST_F(SseTurnTest, ALookupThatComesWhileTheAnswerStreamsTakesItBackAndAsksAgainWithTheBlock) {
  auto looked_up = std::make_shared<std::atomic<bool>>(false);
  lane.scripts.push_back([looked_up](auto& c) {
    c.send_head(200, "text/event-stream");
    c.send(sse_chunk(delta("Partial")));
    // The rest of the answer only once the lookup is back (a few seconds bound a turn that
    // never asked for it).
    for (int i = 0; i < 500 && !looked_up->load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c.send(sse_chunk(delta(" rest")));
    c.send(sse_chunk(json{{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}));
    c.send("data: [DONE]\n\n");
  });
  lane.scripts.push_back([](auto& c) { stream_words(c, {"Searched"}); });
  const int64_t cid = conversation();
  SseTurnServices s = services();
  s.web_lookup = [this, looked_up](const SseTurnRequest&) -> asio::awaitable<std::optional<std::string>> {
    // Back only after the client was shown the answer's first words.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto shown_words = [this] {
      const std::vector<std::string> seen = types();
      return std::find(seen.begin(), seen.end(), "token") != seen.end();
    };
    for (int i = 0; i < 500 && !shown_words(); ++i) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    looked_up->store(true);
    co_return std::string("LOOKUP BLOCK");
  };
  run(request(cid, {json{{"role", "user"}, {"content", "what is the news today"}}}), s);

  ASSERT_EQ(lane.bodies.size(), 2u);
  EXPECT_EQ(lane.bodies[0].dump().find("LOOKUP BLOCK"), std::string::npos);
  EXPECT_NE(lane.bodies[1].dump().find("LOOKUP BLOCK"), std::string::npos) << lane.bodies[1].dump();
  // What the client was left with: "Partial", taken back, then the searched answer.
  std::string shown;
  bool taken_back = false;
  for (const std::string& e : events) {
    if (e == "[DONE]") continue;
    const json event = json::parse(e);
    if (event.value("type", "") == "token") shown += event.value("content", "");
    if (event.value("type", "") == "replace") {
      taken_back = shown == "Partial";
      shown = event.value("text", "");
    }
  }
  EXPECT_TRUE(taken_back);
  EXPECT_EQ(shown, "Searched");
  const json rows = stored(cid);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[1]["content"], "Searched");
}

// The system prompt, the recall and the window read ahead run side by side once the message's
// facts are learned, and their results still land in the turn's order: our system text first,
// the lookup block of the web step (which runs beside the answer, and here is back before the
// answer is asked) after it, the recall in the user's message, which stays last. Each read waits
// (up to a second) for the other two to start: run one after another, none of them sees the
// others in flight.
TEST_F(SseTurnTest, TheAdmissionReadsOverlapAfterTheFactsAndLandInTheTurnsOrder) {
  lane.scripts.push_back([](auto& c) { stream_words(c, {"Ok"}); });
  const int64_t cid = conversation();
  struct Reads {
    bool learned = false;
    int started = 0;
    std::vector<std::string> saw_all_three;
    std::vector<std::string> before_facts;
  };
  auto reads = std::make_shared<Reads>();
  auto read = [reads](std::string name) -> asio::awaitable<void> {
    if (!reads->learned) reads->before_facts.push_back(name);
    ++reads->started;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 200 && reads->started < 3; ++i) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (reads->started >= 3) reads->saw_all_three.push_back(name);
  };
  SseTurnServices s = services();
  s.learn_user_facts = [reads](const SseTurnRequest&) -> asio::awaitable<void> {
    reads->learned = true;
    co_return;
  };
  s.web_lookup = [reads](const SseTurnRequest&) -> asio::awaitable<std::optional<std::string>> {
    if (!reads->learned) reads->before_facts.push_back("web");
    co_return std::string("LOOKUP BLOCK");
  };
  s.build_system_prompt = [read](const SseTurnRequest&) -> asio::awaitable<std::optional<TurnSystemPrompt>> {
    asio::awaitable<void> wait = read("system");
    co_await std::move(wait);
    co_return TurnSystemPrompt{"SAFETY TEXT", false};
  };
  s.recall_and_check_support = [read](const SseTurnRequest&) -> asio::awaitable<RecallCheck> {
    asio::awaitable<void> wait = read("recall");
    co_await std::move(wait);
    RecallCheck check;
    check.recalled = json{{"content", "RECALLED NOTE"}};
    co_return check;
  };
  s.read_window_ahead = [read](const SseTurnRequest&) -> asio::awaitable<void> {
    asio::awaitable<void> wait = read("window");
    co_await std::move(wait);
  };
  run(request(cid, {json{{"role", "user"}, {"content", "how deep is the sea"}}}), s);

  EXPECT_TRUE(reads->before_facts.empty()) << reads->before_facts.size();
  std::vector<std::string> overlapped = reads->saw_all_three;
  std::sort(overlapped.begin(), overlapped.end());
  EXPECT_EQ(overlapped, (std::vector<std::string>{"recall", "system", "window"}));
  ASSERT_EQ(lane.bodies.size(), 1u);
  const json& sent = lane.bodies[0]["messages"];
  ASSERT_GE(sent.size(), 2u) << sent.dump();
  EXPECT_EQ(sent[0]["role"], "system");
  const std::string system = sent[0]["content"];
  const size_t safety = system.find("SAFETY TEXT"), lookup = system.find("LOOKUP BLOCK");
  EXPECT_EQ(safety, 0u) << system;
  EXPECT_NE(lookup, std::string::npos) << system;
  EXPECT_GT(lookup, safety);
  EXPECT_EQ(sent.back()["role"], "user");
  const std::string user = sent.back()["content"];
  // The recalled lines join the system text after its safety text, as facts the person told; the
  // person's message goes as written.
  EXPECT_EQ(user, "how deep is the sea");
  const size_t recalled = system.find("RECALLED NOTE");
  ASSERT_NE(recalled, std::string::npos) << system;
  EXPECT_GT(recalled, safety) << system;
  EXPECT_NE(system.find("Facts the user told you earlier (use them to answer):"), std::string::npos) << system;
  // The turn is still saved as before: the user's message, then the reply.
  const json rows = stored(cid);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["content"], "how deep is the sea");
  EXPECT_EQ(rows[1]["content"], "Ok");
}

TEST_F(SseTurnTest, TheTurnIsCountedInFlightFromItsStartToItsEnd) {
  lane.scripts.push_back([](auto& c) { stream_words(c, {"Counted", "."}); });
  ChatTurnState turns;
  int32_t while_answering = -1;
  SseTurnServices s = services();
  s.hold_inflight_turn = [&turns] {
    return std::make_shared<InflightTurnGuard>(turns.inflight.register_inflight_chat_turn());
  };
  s.first_visible_text = [&] { while_answering = turns.inflight.inflight_count(); };
  run(request(0, {json{{"role", "user"}, {"content", "hi"}}}), std::move(s));
  EXPECT_EQ(while_answering, 1);
  EXPECT_EQ(turns.inflight.inflight_count(), 0) << "the registration ends with the turn";
}

TEST_F(SseTurnTest, ARequestThatWentStaleWhileTheAppSleptIsRefusedWithoutAsking) {
  ManualClock clock;
  ChatActivityStamps stamps;  // no chat work, lane load or watchdog tick while it waited
  const uint64_t now_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count());
  SseTurnServices s = services();
  s.check_stale_request = [&](uint64_t arrived_at_ms) {
    return check_stale_chat_request(arrived_at_ms, stamps, clock);
  };
  SseTurnRequest stale = request(0, {json{{"role", "user"}, {"content", "hi"}}});
  stale.arrived_at_ms = now_ms - 10 * 60 * 1000;
  run(std::move(stale), std::move(s));
  EXPECT_EQ(types(), (std::vector<std::string>{"response_status", "done", "[DONE]"}));
  EXPECT_TRUE(lane.bodies.empty());
}

TEST_F(SseTurnTest, APromptThatCannotFitIsRefusedWithThreeEventsAndNothingIsAsked) {
  window = 2048;
  std::string huge;
  for (int i = 0; i < 4000; ++i) huge += "word ";
  const int64_t cid = conversation();
  run(request(cid, {json{{"role", "user"}, {"content", huge}}}), services());
  EXPECT_EQ(types(), (std::vector<std::string>{"response_status", "done", "[DONE]"}));
  EXPECT_TRUE(lane.bodies.empty());
  EXPECT_TRUE(stored(cid).empty());
  EXPECT_TRUE(
      capture.contains("[ContextFit] cannot fit: refusing the turn rather than sending it cut (sse)"));
}

TEST_F(SseTurnTest, AClientThatHasGoneStillGetsItsTurnSaved) {
  lane.scripts.push_back([](auto& c) { stream_words(c, {"Saved", " anyway"}); });
  client_gone = true;
  const int64_t cid = conversation();
  run(request(cid, {json{{"role", "user"}, {"content", "hi"}}}), services());
  EXPECT_TRUE(events.empty());
  const json rows = stored(cid);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["content"], "Saved anyway");
}

TEST_F(SseTurnTest, AContextRefusalIsAskedAgainWithTheOlderHalfDropped) {
  lane.scripts.push_back([](auto& c) {
    c.send_response(400, "application/json",
                    R"({"error":{"message":"the request exceeds the available context size"}})");
  });
  lane.scripts.push_back([](auto& c) { stream_words(c, {"Shorter"}); });
  std::vector<json> history;
  for (int i = 0; i < 6; ++i) {
    history.push_back(json{{"role", "user"}, {"content", "question " + std::to_string(i)}});
    history.push_back(json{{"role", "assistant"}, {"content", "answer " + std::to_string(i)}});
  }
  history.push_back(json{{"role", "user"}, {"content", "last"}});
  run(request(0, history), services());
  ASSERT_EQ(lane.bodies.size(), 2u);
  EXPECT_LT(lane.bodies[1]["messages"].size(), lane.bodies[0]["messages"].size());
  EXPECT_TRUE(capture.contains("[LocalStream] rebuilding from the checkpoint: dropped"));
  const auto t = types();
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[t.size() - 2], "usage");
  EXPECT_EQ(t.back(), "[DONE]");
}

TEST_F(SseTurnTest, NoEngineAnsweringEndsWithOneCodedErrorAndNoEndMarker) {
  lane.scripts.push_back([](auto& c) { c.send_response(503, "text/plain", "loading"); });
  run(request(0, {json{{"role", "user"}, {"content", "hi"}}}), services());
  const auto t = types();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), "error");
  EXPECT_EQ(std::count(t.begin(), t.end(), "[DONE]"), 0);
  const json error = json::parse(events.back());
  EXPECT_TRUE(error["code"].is_string());
  EXPECT_TRUE(error["headline"].is_string());
}

// An Ollama model is asked first of the Ollama server that has it, wherever that server stands in
// the list; the others are asked only when it does not answer.
TEST_F(SseTurnTest, AnOllamaModelIsAskedFirstOfTheServerThatHasIt) {
  const auto answering = [](const char* word) {
    return [word](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
      c.send_head(200, "application/x-ndjson");
      c.send(json{{"message", {{"role", "assistant"}, {"content", word}}}, {"done", false}}.dump() + "\n");
      c.send(json{{"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true}}.dump() + "\n");
    };
  };
  sivo::testing::StubHttpServer first(answering("first"));
  sivo::testing::StubHttpServer second(answering("second"));
  // Names the server it was told to, and keeps the models it was asked about.
  struct Locator final : OllamaPortLocator {
    explicit Locator(std::optional<uint16_t> port) : port(port) {}
    boost::asio::awaitable<std::optional<uint16_t>> locate(std::string model) const override {
      asked.push_back(std::move(model));
      co_return port;
    }
    std::optional<uint16_t> port;
    mutable std::vector<std::string> asked;
  };
  struct Case {
    const char* name;
    std::optional<uint16_t> located;
    const char* reply;
  };
  const std::vector<Case> cases = {
      {"the second server has it", second.port(), "second"},
      {"no server is known to have it", std::nullopt, "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    SseTurnServices s = services();
    s.ollama_ports = {first.port(), second.port()};
    s.base_url = [](uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); };
    auto locator = std::make_shared<Locator>(c.located);
    s.ollama_locator = locator;
    const int64_t cid = conversation();
    SseTurnRequest r = request(cid, {json{{"role", "user"}, {"content", "hi"}}});
    r.model_spec = "ollama/qwen3:8b";
    run(std::move(r), s);
    EXPECT_EQ(locator->asked, std::vector<std::string>{"qwen3:8b"});
    const json rows = stored(cid);
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(rows[1]["content"], c.reply);
  }
}

// How the two engine dialects' streams reach the client: the chat lane's event stream (a record
// split across network chunks, a reply cut by the length limit, whose notice comes before the end
// marker, a stream dropped before its end marker) and an Ollama server's JSON lines, which carry
// no end marker of their own.
TEST_F(SseTurnTest, EngineStreamsOfBothDialectsBecomeTokensAndNotices) {
  using Script = ScriptedLane::Script;
  struct Case {
    const char* name;
    const char* model;
    Script script;
    std::vector<std::string> types;
    std::string reply;
    std::string last_error;  // the text of the closing error notice, when there is one
    std::optional<uint32_t> answer_limit = std::nullopt;  // the request's own max_tokens
  };
  const auto ndjson = [](const json& record) { return record.dump() + "\n"; };
  const std::vector<Case> cases = {
      {"a record split across chunks",
       "tiny.gguf",
       [](auto& c) {
         c.send_head(200, "text/event-stream");
         c.send("data: {\"choices\":[{\"delta\":{\"content\":\"Hel");
         c.send("lo\"}}]}\n\ndata: [DONE]\n\n");
       },
       {"response_status", "token", "usage", "[DONE]"},
       "Hello",
       ""},
      {"cut by the length limit",
       "tiny.gguf",
       [](auto& c) {
         c.send_head(200, "text/event-stream");
         c.send(sse_chunk(delta("Partial")));
         c.send(sse_chunk(json{{"choices", {{{"delta", json::object()}, {"finish_reason", "length"}}}}}));
         c.send("data: [DONE]\n\n");
       },
       {"response_status", "token", "error", "usage", "[DONE]"},
       "Partial",
       "ran out of room"},
      {"cut by the answer limit the request named",
       "tiny.gguf",
       [](auto& c) {
         c.send_head(200, "text/event-stream");
         c.send(sse_chunk(delta("Short")));
         c.send(sse_chunk(json{{"choices", {{{"delta", json::object()}, {"finish_reason", "length"}}}}}));
         c.send("data: [DONE]\n\n");
       },
       {"response_status", "token", "error", "usage", "[DONE]"},
       "Short",
       "stopped at the length the request asked for (8 tokens)",
       8},
      {"dropped before the end marker",
       "tiny.gguf",
       [](auto& c) {
         c.send_head(200, "text/event-stream");
         c.send(sse_chunk(delta("Half")));
       },
       {"response_status", "token", "usage", "error"},
       "Half",
       "cut short"},
      {"an Ollama server's JSON lines",
       "ollama/qwen3:8b",
       [ndjson](auto& c) {
         c.send_head(200, "application/x-ndjson");
         c.send(ndjson(json{{"message", {{"role", "assistant"}, {"content", "Hi"}}}, {"done", false}}));
         c.send("data: {\"message\":{\"content\":\"skipped\"}}\n");
         c.send(ndjson(json{{"message", {{"role", "assistant"}, {"content", " you"}}}, {"done", false}}));
         c.send(ndjson(json{{"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true}}));
         c.send(ndjson(json{{"message", {{"role", "assistant"}, {"content", "late"}}}, {"done", false}}));
       },
       // A model named with its engine is announced as a fallback from the provider path first.
       {"response_status", "status", "token", "token", "usage"},
       "Hi you",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    const bool ollama = std::string_view(c.model).starts_with("ollama/");
    std::vector<std::string> paths;
    std::mutex paths_mutex;
    sivo::testing::StubHttpServer engine(
        [&](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& conn) {
          {
            std::lock_guard lock(paths_mutex);
            paths.push_back(r.target);
          }
          c.script(conn);
        });
    if (!ollama) lane.scripts.push_back(c.script);
    SseTurnServices s = services();
    if (ollama) {
      s.ollama_ports = {engine.port()};
      s.base_url = [](uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); };
    }
    const int64_t cid = conversation();
    SseTurnRequest r = request(cid, {json{{"role", "user"}, {"content", "hi"}}});
    r.model_spec = c.model;
    r.answer_limit = c.answer_limit;
    const size_t asked_before = lane.bodies.size();
    run(std::move(r), s);
    if (c.answer_limit) {
      ASSERT_GT(lane.bodies.size(), asked_before);
      EXPECT_EQ(lane.bodies.back()["max_tokens"], *c.answer_limit);
    }
    EXPECT_EQ(types(), c.types);
    const json rows = stored(cid);
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(rows[1]["content"], c.reply);
    if (!c.last_error.empty()) {
      // The one notice; the end marker, when there is one, is the last event after it.
      const std::vector<std::string> kinds = types();
      ASSERT_EQ(std::count(kinds.begin(), kinds.end(), "error"), 1);
      const size_t at = static_cast<size_t>(std::find(kinds.begin(), kinds.end(), "error") - kinds.begin());
      const std::string notice = json::parse(events[at])["content"].get<std::string>();
      EXPECT_NE(notice.find(c.last_error), std::string::npos) << events[at];
      // Running out of the window's room is told only when the window was what cut the reply.
      EXPECT_EQ(notice.find("ran out of room") != std::string::npos, c.last_error == "ran out of room")
          << notice;
    }
    if (ollama) {
      std::lock_guard lock(paths_mutex);
      EXPECT_EQ(paths, std::vector<std::string>{"/api/chat"});
    }
  }
}

TEST_F(SseTurnTest, ALongAnswerIsFollowedByItsCardFromTheDecisionSlotAndSavedWithoutIt) {
  // Two chat slots: the card is composed in the last one, the decision slot.
  ASSERT_TRUE(db::get_or_create_user_id(*state->database, "owner").has_value());
  ASSERT_TRUE(db::upsert_setting(*state->database, nullptr, 1, "chat_slots", "2").has_value());
  lanes::ChatSlotInputs two;
  two.chat_slots = "2";
  chat_lane_slots(*state)->plan.plan(two);
  const std::string answer =
      "The Alpha phone costs 300 euros and lasts two days, while the Beta phone costs 450 euros and lasts "
      "three "
      "days on one charge.";
  const std::string card =
      R"({"title":"Phones","subtitle":"","value":"","value_note":"","rows":[)"
      R"({"label":"Price","value":"300 / 450 euros"},{"label":"Battery","value":"2 / 3 days"}],)"
      R"("source":"","worth_showing":true})";
  lane.scripts.push_back([answer](auto& c) { stream_words(c, {answer}); });
  lane.scripts.push_back([card](sivo::testing::StubConnection& c) { testing::complete_with(c, card); });
  const int64_t cid = conversation();
  run(request(cid, {json{{"role", "user"}, {"content", "compare the phones"}}}), services());

  ASSERT_EQ(lane.bodies.size(), 2u);
  EXPECT_EQ(lane.bodies[1]["stream"], false);
  EXPECT_EQ(lane.bodies[1]["id_slot"], 1);
  EXPECT_EQ(lane.bodies[1]["response_format"]["json_schema"]["name"], "answer_card");
  std::vector<std::string> tokens;
  for (const auto& e : events)
    if (e != "[DONE]" && json::parse(e).value("type", "") == "token")
      tokens.push_back(json::parse(e)["content"]);
  // The answer as it streamed, then the card in one token of its own.
  ASSERT_GE(tokens.size(), 2u);
  std::string shown;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) shown += tokens[i];
  EXPECT_EQ(shown, answer);
  EXPECT_TRUE(
      tokens.back().starts_with("\n```sivo-widget\n{\"kind\":\"card\",\"data\":{\"title\":\"Phones\""))
      << tokens.back();
  EXPECT_TRUE(capture.contains("[Card] composed in "));
  EXPECT_EQ(stored(cid)[1]["content"], answer);
}

TEST_F(SseTurnTest, ASingleSlotLaneMakesNoCard) {
  const std::string answer(150, 'a');
  lane.scripts.push_back([answer](auto& c) { stream_words(c, {answer}); });
  run(request(conversation(), {json{{"role", "user"}, {"content", "write a lot"}}}), services());
  EXPECT_EQ(lane.bodies.size(), 1u);
}

// The quick read beside the answer. Its stand-in holds the read open until the answer's first
// token has gone out (or a bound far past any answer here), and notes what it found then.
class SseQuickReadBesideTest : public SseTurnTest {
 protected:
  struct HeldRead {
    bool ran = false;
    std::optional<uint32_t> slot;
    size_t tokens_before_it_returned = 0;
    size_t events_when_it_began = 0;
  };
  HeldRead read;

  size_t tokens_so_far() const {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const std::string& e) {
      return e != "[DONE]" && json::parse(e).value("type", "") == "token";
    }));
  }

  // The read waits for `until` (checked every few milliseconds, for at most two seconds), then adds
  // `note` before the user's message when one is given.
  SseTurnServices with_read(std::function<bool()> until, std::optional<std::string> note = std::nullopt) {
    SseTurnServices s = services();
    s.quick_read_and_late_routes = [this, until, note](
                                       const SseTurnRequest&, context::MessageList& list,
                                       std::optional<uint32_t> slot) -> asio::awaitable<void> {
      read.ran = true;
      read.slot = slot;
      read.events_when_it_began = events.size();
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int i = 0; i < 400 && !until(); ++i) {
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::use_awaitable);
      }
      read.tokens_before_it_returned = tokens_so_far();
      if (note) list.insert(list.end() - 1, json{{"role", "system"}, {"content", *note}});
    };
    return s;
  }
  // The chat lane lends its last slot to decision reads.
  void two_chat_slots() {
    ASSERT_TRUE(
        db::upsert_setting(*state->database, nullptr, kOwnerAccountId, "chat_slots", "2").has_value());
  }
  static bool mentions(const json& body, const std::string& text) {
    return body.dump().find(text) != std::string::npos;
  }
};

TEST_F(SseQuickReadBesideTest, TheFirstTokenGoesOutWhileTheReadIsStillOpenOnTheDecisionSlot) {
  two_chat_slots();
  lane.scripts.push_back([](auto& c) { stream_words(c, {"Hello", " there", "."}); });
  const int64_t cid = conversation();
  run(request(cid, {json{{"role", "user"}, {"content", "hi"}}}),
      with_read([this] { return tokens_so_far() > 0; }, std::string("LATE-NOTE")));
  ASSERT_TRUE(read.ran);
  EXPECT_GT(read.tokens_before_it_returned, 0u) << "the answer waited for the read";
  ASSERT_TRUE(read.slot.has_value());
  EXPECT_EQ(*read.slot, chat_lane_slots(*state)->plan.decision_slot_id());
  EXPECT_EQ(types(),
            (std::vector<std::string>{"response_status", "token", "token", "token", "usage", "[DONE]"}));
  // The notes of a read that came back after the answer began stay out of it.
  ASSERT_EQ(lane.completions(), 1u);
  EXPECT_FALSE(mentions(lane.bodies[0], "LATE-NOTE"));
  EXPECT_EQ(lane.bodies[0]["id_slot"], 0);
  EXPECT_EQ(stored(cid)[1]["content"], "Hello there.");
}

TEST_F(SseQuickReadBesideTest, ANoteThatCameBackBeforeAnythingWasShownIsInTheAnswersRequest) {
  two_chat_slots();
  // The first request reads its prompt for a while before its first piece; the read comes back
  // with its note meanwhile, so that request stops unseen and the one asked again carries it.
  lane.scripts.push_back([](auto& c) {
    c.send_head(200, "text/event-stream");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.send(sse_chunk(delta("unseen")));
    c.send("data: [DONE]\n\n");
  });
  lane.scripts.push_back([](auto& c) { stream_words(c, {"Fresh", " answer"}); });
  const int64_t cid = conversation();
  run(request(cid, {json{{"role", "user"}, {"content", "how much memory is free?"}}}),
      with_read([this] { return lane.completions() > 0; }, std::string("TELEMETRY-NOTE")));
  ASSERT_EQ(lane.completions(), 2u);
  EXPECT_FALSE(mentions(lane.bodies[0], "TELEMETRY-NOTE"));
  EXPECT_TRUE(mentions(lane.bodies[1], "TELEMETRY-NOTE"));
  EXPECT_EQ(types(), (std::vector<std::string>{"response_status", "token", "token", "usage", "[DONE]"}));
  EXPECT_EQ(stored(cid)[1]["content"], "Fresh answer");
}

TEST_F(SseQuickReadBesideTest, OnALaneWithOneSlotTheReadFollowsTheAnswer) {
  lane.scripts.push_back([](auto& c) { stream_words(c, {"Hello", "."}); });
  const int64_t cid = conversation();
  run(request(cid, {json{{"role", "user"}, {"content", "hi"}}}), with_read([] { return true; }));
  ASSERT_TRUE(read.ran);
  EXPECT_FALSE(read.slot.has_value()) << "the read keeps the conversation's slot";
  // The answer had ended, usage and all, before the read began; the end marker, the turn's last
  // event, came after it.
  EXPECT_EQ(read.events_when_it_began + 1, events.size());
  EXPECT_EQ(types(), (std::vector<std::string>{"response_status", "token", "token", "usage", "[DONE]"}));
}

}  // namespace
}  // namespace sivo::chat

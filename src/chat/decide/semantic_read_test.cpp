// The semantic read's lane ladder against stand-in lanes: the request bodies of the three
// constraint forms, the busy check before the chat lane, the Ollama port order and its 404 hold,
// the "no lane" answer, and the texts of a read nothing answered.
#include "chat/decide/semantic_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "chat/local/testing/local_fixtures.h"
#include "core/log.h"

namespace sivo::chat {
namespace {

using namespace testing;

const json kPickSchema = {{"type", "object"},
                          {"properties", {{"pick", {{"type", "string"}, {"enum", {"a", "b"}}}}}},
                          {"required", {"pick"}}};

// A llama-server stand-in: /slots answers the given slots, the completion answers `content`.
struct ScriptedLlama {
  json slots = json::array({{{"id", 0}, {"is_processing", false}}, {{"id", 1}, {"is_processing", false}}});
  std::string content = "{\"pick\": \"a\"}";
  StubHttpServer server{[this](const StubRequest& r, StubConnection& c) {
    if (r.target == "/slots") {
      c.send_response(200, "application/json", slots.dump());
      return;
    }
    c.send_response(200, "application/json",
                    json{{"choices", json::array({{{"message", {{"content", content}}}}})},
                         {"timings", {{"prompt_n", 10}, {"prompt_ms", 2.4}, {"predicted_n", 3}, {"predicted_ms", 1.6}}}}
                        .dump());
  }};
  std::vector<StubRequest> completions() const {
    std::vector<StubRequest> out;
    for (const auto& r : server.requests())
      if (r.target != "/slots") out.push_back(r);
    return out;
  }
};

struct SemanticFixture {
  HttpClient http;
  MapEnv env;
  lanes::PortHolds holds;
  std::map<std::string, std::string> settings;
  std::map<uint16_t, uint16_t> routes;  // fixed port -> stand-in port; others lead to a dead port
  uint16_t closed = dead_port();
  uint32_t slots = 2;
  std::atomic<bool> logged{false};

  SemanticReadServices services() {
    SemanticReadServices s{
        .lanes = DecisionLanes{.reach = LocalReach{.http = http,
                                                   .base_url =
                                                       [this](uint16_t port) {
                                                         auto it = routes.find(port);
                                                         return loopback_url(it == routes.end() ? closed : it->second);
                                                       }}}};
    s.lanes.env = &env;
    s.lanes.holds = &holds;
    s.lanes.main_lane_port = 18080;
    s.lanes.operator_lane_port = 18080;
    s.lanes.decision_slot = 1;
    s.read_setting = [this](std::string_view key) -> std::optional<std::string> {
      auto it = settings.find(std::string(key));
      return it == settings.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    s.chat_slot_count = [this] { return slots; };
    s.no_lane_logged = &logged;
    return s;
  }
  SemanticReadOutcome read(std::optional<json> schema, uint32_t max_tokens = 64) {
    SemanticReadRequest request{.messages = json::array({{{"role", "system"}, {"content", "Classify."}},
                                                         {{"role", "user"}, {"content", "hello"}}}),
                                .schema = std::move(schema),
                                .max_tokens = max_tokens,
                                .chat_port = 18080};
    const SemanticReadServices s = services();
    return run_awaitable(run_semantic_decision_read(s, request));
  }
};

TEST(SemanticLaneBody, TheThreeConstraintForms) {
  const json messages = json::array({{{"role", "user"}, {"content", "x"}}});
  const json grammar = semantic_lane_body(messages, kPickSchema, 40, 1);
  EXPECT_TRUE(grammar["grammar"].get<std::string>().starts_with("root ::= "));
  EXPECT_FALSE(grammar.contains("response_format"));
  EXPECT_EQ(grammar["id_slot"], 1);
  EXPECT_EQ(grammar["temperature"], 0);
  EXPECT_EQ(grammar["stream"], false);
  EXPECT_EQ(grammar["cache_prompt"], true);
  EXPECT_EQ(grammar["chat_template_kwargs"]["enable_thinking"], false);

  json loose = kPickSchema;
  loose["properties"]["pick"] = {{"type", "number"}};
  const json strict = semantic_lane_body(messages, loose, 40, -1);
  EXPECT_FALSE(strict.contains("grammar"));
  EXPECT_FALSE(strict.contains("id_slot"));
  EXPECT_EQ(strict["response_format"],
            (json{{"type", "json_schema"}, {"json_schema", {{"name", "turn_read"}, {"strict", true}, {"schema", loose}}}}));

  const json free = semantic_lane_body(messages, std::nullopt, 40, -1);
  EXPECT_FALSE(free.contains("grammar"));
  EXPECT_FALSE(free.contains("response_format"));
}

TEST(SemanticOllamaPorts, ConfiguredPortJoinsTheListOnce) {
  const std::vector<uint16_t> usual = {11435, 11436, 11434, 11437};
  EXPECT_EQ(semantic_ollama_ports(std::string("11436")), usual);
  EXPECT_EQ(semantic_ollama_ports(std::string("not a port")), usual);
  EXPECT_EQ(semantic_ollama_ports(std::nullopt), usual);
  EXPECT_EQ(semantic_ollama_ports(std::string(" 12000 ")), (std::vector<uint16_t>{11435, 12000, 11436, 11434, 11437}));
}

TEST(SemanticRead, AnActiveLlamaModelIsReadOnTheChatLaneWithItsGrammar) {
  ScriptedLlama lane;
  SemanticFixture f;
  f.routes[18080] = lane.server.port();
  f.settings["active_model"] = "tiny.gguf";
  log::Capture logs;
  const SemanticReadOutcome outcome = f.read(kPickSchema);
  ASSERT_TRUE(outcome.answered) << outcome.text;
  EXPECT_EQ(outcome.text, "{\"pick\": \"a\"}");
  // The busy check came first, then one completion with the grammar in the decision slot.
  ASSERT_EQ(lane.server.requests().at(0).target, "/slots");
  ASSERT_EQ(lane.completions().size(), 1u);
  const json body = json::parse(lane.completions()[0].body);
  EXPECT_TRUE(body.contains("grammar"));
  EXPECT_EQ(body["id_slot"], 1);
  EXPECT_EQ(body["max_tokens"], 64);
  EXPECT_TRUE(logs.contains("[SemanticLane] path=compact-grammar port=18080 wall_ms="));
  EXPECT_TRUE(logs.contains("prompt_n=10 prompt_ms=2 predicted_n=3 predicted_ms=2"));
}

TEST(SemanticRead, ABusyChatLaneIsAFailureWithTheBusyReason) {
  ScriptedLlama lane;
  lane.slots = json::array({{{"id", 0}, {"is_processing", false}}, {{"id", 1}, {"is_processing", true}}});
  SemanticFixture f;
  f.routes[18080] = lane.server.port();
  f.settings["active_model"] = "tiny.gguf";
  log::Capture logs;
  const SemanticReadOutcome outcome = f.read(kPickSchema);
  EXPECT_FALSE(outcome.answered);
  EXPECT_TRUE(outcome.text.starts_with("llama lane 18080: lane 18080 slot 1 is busy")) << outcome.text;
  EXPECT_TRUE(lane.completions().empty());
  EXPECT_TRUE(logs.contains("[SemanticLane] no lane could answer, so this read is UNKNOWN"));
}

TEST(SemanticRead, OllamaFirstWhenASmallModelIsSetAnd404HoldsThePort) {
  int generate_calls = 0;
  StubHttpServer missing([&](const StubRequest&, StubConnection& c) {
    ++generate_calls;
    c.send_response(404, "application/json", "{\"error\":\"model not found\"}");
  });
  StubHttpServer ollama([](const StubRequest& r, StubConnection& c) {
    const json body = json::parse(r.body);
    const bool ok = body["stream"] == false && body["think"] == false && body["keep_alive"] == "8h" &&
                    body["format"] == "json" && body["options"]["num_predict"] == 64 &&
                    body["prompt"] == "Classify.\n\nhello\nAnswer:";
    c.send_response(200, "application/json",
                    json{{"response", ok ? " {\"pick\":\"b\"} " : "bad request"}, {"eval_duration", 3000000}}.dump());
  });
  SemanticFixture f;
  f.routes[11435] = missing.port();
  f.routes[11436] = ollama.port();
  f.settings["semantic_intent_model"] = "qwen-small:0.5b";
  f.slots = 1;
  log::Capture logs;
  const SemanticReadOutcome first = f.read(std::nullopt, 40);
  ASSERT_TRUE(first.answered) << first.text;
  EXPECT_EQ(first.text, "{\"pick\":\"b\"}");
  EXPECT_EQ(generate_calls, 1);
  EXPECT_TRUE(logs.contains("[SemanticLane] path=ollama port=11436 model=qwen-small:0.5b"));
  EXPECT_TRUE(logs.contains("predicted_ms=3"));
  // The 404 port is held: the next read skips it.
  const SemanticReadOutcome second = f.read(std::nullopt, 40);
  ASSERT_TRUE(second.answered);
  EXPECT_EQ(generate_calls, 1);
}

TEST(SemanticRead, NoLaneAnswersAtOnceAndSaysSoOnce) {
  SemanticFixture f;
  f.slots = 1;
  const auto now = f.http.clock().steady_now();
  for (uint16_t port : {11434, 11435, 11436, 11437}) f.holds.hold_lane_port(port, std::chrono::seconds(600), now);
  log::Capture logs;
  EXPECT_EQ(f.read(kPickSchema).text, "no lane available for a decision read");
  EXPECT_FALSE(f.read(kPickSchema).answered);
  size_t lines = 0;
  for (const auto& line : logs.lines())
    if (line.text.starts_with("[SemanticLane] no lane can run a decision read this session")) ++lines;
  EXPECT_EQ(lines, 1u);
}

TEST(SemanticRead, WithoutModelNamesNothingIsAsked) {
  ScriptedLlama lane;
  SemanticFixture f;
  f.routes[18080] = lane.server.port();
  const SemanticReadOutcome outcome = f.read(std::nullopt);
  EXPECT_FALSE(outcome.answered);
  EXPECT_EQ(outcome.text, "semantic intent lane unavailable within 280ms");
  EXPECT_EQ(lane.server.request_count(), 0u);
}

TEST(SemanticRead, AOneSlotChatLaneIsStillAskedLastWhenTheSmallModelsFail) {
  ScriptedLlama lane;
  SemanticFixture f;
  f.routes[18080] = lane.server.port();
  f.settings["active_model"] = "tiny.gguf";
  f.slots = 1;
  log::Capture logs;
  const SemanticReadOutcome outcome = f.read(kPickSchema);
  ASSERT_TRUE(outcome.answered) << outcome.text;
  // No busy check on this last road, and the tiny-lane failures came first.
  EXPECT_EQ(lane.server.requests().at(0).target, "/v1/chat/completions");
  EXPECT_TRUE(logs.contains("[SemanticLane] every tiny lane failed; classified on the chat lane 18080"));
}

}  // namespace
}  // namespace sivo::chat

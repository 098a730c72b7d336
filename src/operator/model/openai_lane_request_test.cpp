// The operator request to an OpenAI-compatible lane: the native and JSON-schema bodies, the
// overflow and --jinja answers it reads, and whole requests against loopback stand-ins (plain,
// streamed with runaway cuts, overflow re-fit, schema fallback, reasoning guard, lane recovery).
#include "operator/model/openai_lane_request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "lanes/chat_template_tools.h"
#include "lanes/engine_turn_gate.h"
#include "operator/testing/operator_fixtures.h"

namespace sivo::operator_ {
namespace {

using namespace testing;

json tool(const std::string& name) {
  json parameters{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
  json function{{"name", name}, {"description", name + " tool"}, {"parameters", parameters}};
  return json{{"type", "function"}, {"function", function}};
}

TEST(OpenAiLaneBody, NativeBodyNormalisesMessagesToolsAndChoices) {
  log::Capture capture;
  json prepared{
      {"messages", json::array({{{"role", "system"}, {"content", "rules"}},
                                {{"role", "user"}, {"content", "hi"}},
                                {{"role", "system"}, {"content", "late"}},
                                {{"role", "assistant"}, {"content", "ok"}}})},
      {"tools",
       json::array({{{"name", "read_file"}, {"description", "reads"}, {"input_schema", {{"type", "object"}}}},
                    {{"name", "x"}},
                    tool("list_files")})},
      {"tool_choice", {{"type", "any"}}},
      {"options", {{"num_ctx", 4096}}},
      {"think", true},
      {"n_predict", 10},
      {"context_mode", "auto"},
      {"context_window_override", 1},
      {"_model_fallback_attempt", true},
      {"_telemetry_phase", "kernel_turn"}};
  const json native = build_lane_native_body(prepared);
  EXPECT_EQ(native["messages"][2], (json{{"role", "user"}, {"content", "[system note] late"}}));
  EXPECT_EQ(native["messages"][0]["role"], "system");
  EXPECT_TRUE(
      capture.contains(log::Stream::out,
                       "[model_call] /v1 normalizer: demoted 1 non-first system message(s) to user (would "
                       "have 500'd the Qwen template)"));
  EXPECT_EQ(
      native["tools"][0],
      (json{{"type", "function"},
            {"function",
             {{"name", "read_file"}, {"description", "reads"}, {"parameters", {{"type", "object"}}}}}}));
  EXPECT_EQ(native["tools"][1]["function"],
            (json{{"name", "x"},
                  {"description", ""},
                  {"parameters", {{"type", "object"}, {"properties", json::object()}}}}));
  EXPECT_EQ(native["tools"][2], tool("list_files"));
  EXPECT_EQ(native["tool_choice"], "required");
  EXPECT_EQ(native["id_slot"], 1);
  EXPECT_EQ(native["cache_prompt"], true);
  for (const char* gone : {"options", "think", "n_predict", "context_mode", "context_window_override",
                           "_model_fallback_attempt"}) {
    EXPECT_FALSE(native.contains(gone)) << gone;
  }

  struct ChoiceCase {
    json choice;
    json want;  // null: removed with the tools
  };
  const ChoiceCase choices[] = {
      {json{{"type", "tool"}, {"name", "read_file"}},
       json{{"type", "function"}, {"function", {{"name", "read_file"}}}}},
      {json{{"type", "auto"}}, "auto"},
      {json{{"type", "other"}}, json{{"type", "other"}}},
      {"none", nullptr},
      {json{{"type", "none"}}, nullptr},
  };
  for (const auto& c : choices) {
    log::Capture lines;
    const json body = build_lane_native_body(
        json{{"tools", json::array({tool("a")})}, {"tool_choice", c.choice}, {"parallel_tool_calls", true}});
    EXPECT_EQ(body["id_slot"], 0);
    if (c.want.is_null()) {
      EXPECT_FALSE(body.contains("tools") || body.contains("tool_choice") ||
                   body.contains("parallel_tool_calls"));
      EXPECT_TRUE(
          lines.contains("[OperatorLlamaToolSchema] stripped disabled/empty tool fields for "
                         "non-jinja-compatible request"));
    } else {
      EXPECT_EQ(body["tool_choice"], c.want);
    }
  }
  EXPECT_FALSE(build_lane_native_body(json{{"tools", json::array()}}).contains("tools"));
}

TEST(OpenAiLaneBody, JsonSchemaBodyForcesOneToolCall) {
  const json native{{"messages", json::array({{{"role", "system"}, {"content", "rules"}}})},
                    {"tools", json::array({tool("write_file"), tool("read_file"), tool("read_file")})},
                    {"tool_choice", "auto"},
                    {"parallel_tool_calls", true}};
  auto body = build_lane_json_schema_body(native);
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->contains("tools") || body->contains("tool_choice") ||
               body->contains("parallel_tool_calls"));
  const json& one_of = (*body)["json_schema"]["oneOf"];
  ASSERT_EQ(one_of.size(), 2u);
  EXPECT_EQ(one_of[0]["properties"]["name"]["enum"], json::array({"read_file"}));
  EXPECT_EQ(one_of[1]["properties"]["name"]["enum"], json::array({"write_file"}));
  EXPECT_EQ(one_of[0]["required"], json::array({"name", "args"}));
  EXPECT_EQ(one_of[0]["additionalProperties"], false);
  EXPECT_NE((*body)["messages"][0]["content"].get<std::string>().find("TOOL-CALL JSON MODE"),
            std::string::npos);

  json forced = native;
  forced["tool_choice"] = {{"type", "function"}, {"function", {{"name", " write_file "}}}};
  auto single = build_lane_json_schema_body(forced);
  ASSERT_TRUE(single);
  EXPECT_EQ((*single)["json_schema"]["properties"]["name"]["enum"], json::array({"write_file"}));

  json none = native;
  none["tool_choice"] = "none";
  EXPECT_FALSE(build_lane_json_schema_body(none));
  EXPECT_FALSE(build_lane_json_schema_body(json{{"messages", json::array()}}));
}

// A required call keeps its tools for the lane's template to list and carries the schema of one
// call, each tool's arguments with their names and types, for the engine's grammar.
TEST(OpenAiLaneBody, AHeldCallBodyKeepsItsToolsAndCarriesTheSchemaOfOneCall) {
  const json native{{"messages", json::array({{{"role", "system"}, {"content", "rules"}}})},
                    {"tools", json::array({tool("write_file"), tool("task_complete")})},
                    {"tool_choice", "required"}};
  const std::optional<json> body = build_lane_held_call_body(native);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["tools"], native["tools"]);
  EXPECT_EQ((*body)["tool_choice"], "required");
  EXPECT_EQ((*body)["parallel_tool_calls"], false);
  const json& one_of = (*body)["json_schema"]["oneOf"];
  ASSERT_EQ(one_of.size(), 2u) << body->dump();
  EXPECT_EQ(one_of[0]["properties"]["name"]["enum"], json::array({"task_complete"}));
  EXPECT_EQ(one_of[1]["properties"]["name"]["enum"], json::array({"write_file"}));
  const json& write_args = one_of[1]["properties"]["args"];
  EXPECT_EQ(write_args["properties"]["path"]["type"], "string") << write_args;
  EXPECT_EQ(write_args["properties"]["content"]["type"], "string") << write_args;
  EXPECT_NE((*body)["messages"][0]["content"].get<std::string>().find("TOOL-CALL JSON MODE"),
            std::string::npos);
  // A body that requires no call is left to the model.
  json optional = native;
  optional["tool_choice"] = "auto";
  EXPECT_FALSE(build_lane_held_call_body(optional));
  EXPECT_FALSE(build_lane_held_call_body(json{{"messages", json::array()}, {"tool_choice", "required"}}));
}

TEST(OpenAiLaneBody, OverflowAndJinjaAnswers) {
  struct Case {
    std::string body;
    uint32_t n_ctx;
    std::optional<uint32_t> real;
  };
  const Case cases[] = {
      {"the request (20000 tokens) exceeds the available context size (16384 tokens)", 16384, 20000},
      {R"({"error":{"type":"exceed_context_size_error","n_prompt_tokens": 9000,"n_ctx":4096}})", 4096, 9000},
      {"exceeds the available context", 8192, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_context_overflow(c.body), std::make_pair(c.n_ctx, c.real)) << c.body;
  }
  EXPECT_TRUE(is_jinja_tools_refusal("tools param requires --jinja flag"));
  EXPECT_TRUE(is_jinja_tools_refusal("tool_choice param requires --jinja flag"));
  EXPECT_TRUE(is_jinja_tools_refusal("using tools requires --jinja"));
  EXPECT_FALSE(is_jinja_tools_refusal("this requires --jinja"));
  EXPECT_FALSE(is_jinja_tools_refusal("tools are not supported"));

  MapEnv env;
  EXPECT_FALSE(json_schema_tools_first(env));
  for (const char* on : {"1", " First ", "always", "yes", "true"}) {
    env.set("SIVO_LLAMA_JSON_SCHEMA_TOOLS", on);
    EXPECT_TRUE(json_schema_tools_first(env)) << on;
  }
  env.set("SIVO_LLAMA_JSON_SCHEMA_TOOLS", "later");
  EXPECT_FALSE(json_schema_tools_first(env));
}

// ---------------------------------------------------------------------------------------------
// Whole requests against a scripted lane.

class OpenAiLaneTest : public ::testing::Test {
 protected:
  using Answer = std::function<void(const StubRequest&, StubConnection&)>;

  void SetUp() override {
    lane_ = std::make_unique<StubHttpServer>([this](const StubRequest& req, StubConnection& conn) {
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        if (req.target == "/v1/models") {
          conn.send_response(200, "application/json", R"({"data":[{"id":"tiny.gguf"}]})");
          return;
        }
        if (req.target == "/props") {
          conn.send_response(200, "application/json", props_.dump());
          return;
        }
        bodies_.push_back(json::parse(req.body));
        if (!answers_.empty()) {
          answer = answers_.front();
          answers_.pop_front();
        }
      }
      if (answer) {
        answer(req, conn);
      } else {
        conn.send_response(500, "text/plain", "no answer scripted");
      }
    });
  }
  void answer(int status, std::string body, std::string type = "application/json") {
    answers_.push_back(
        [=](const StubRequest&, StubConnection& conn) { conn.send_response(status, type, body); });
  }
  void answer_with(Answer a) { answers_.push_back(std::move(a)); }

  std::optional<json> request(const json& prepared) {
    OperatorLaneServices s{http_, SystemClock::instance(), env_, OperatorLocalRequestServices{env_}};
    s.prepare.request = &context_;
    s.base_url = base_url_;
    s.lane_windows = &windows_;
    s.gated = gated_;
    route_.local_model = "tiny.gguf";
    return request_openai_lane(s, route_, prepared, lane_->port());
  }
  // The lane's port guarded by the fixture's gates, as the node guards its main lane.
  std::shared_ptr<lanes::EngineTurnGate> guard_lane() {
    gated_ = lanes::GatedPort{&gates_, lane_->port()};
    return gates_.gate(lane_->port());
  }
  size_t requests_seen() {
    std::lock_guard lock(mutex_);
    return bodies_.size();
  }
  std::vector<json> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

  log::Capture capture_;
  std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<json> bodies_;
  std::unique_ptr<StubHttpServer> lane_;
  HttpClient http_;
  MapEnv env_;
  lanes::LaneWindowCache windows_;
  OperatorCallRoute route_;
  RequestContext context_;
  std::function<std::string(uint16_t)> base_url_;
  lanes::EngineTurnGates gates_;
  lanes::GatedPort gated_;
  json props_ = json::object();  // what the lane answers at /props
};

json chat_body() {
  return json{{"model", "tiny.gguf"},
              {"messages", json::array({{{"role", "system"}, {"content", "rules"}},
                                        {{"role", "user"}, {"content", "go"}}})}};
}

TEST_F(OpenAiLaneTest, PlainReplyWithUsage) {
  answer(200, completion(assistant_message("<think>hm</think>done"), {{"usage", {{"total_tokens", 9}}}}));
  auto reply = request(chat_body());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["message"]["content"], "done");
  EXPECT_EQ((*reply)["usage"], (json{{"total_tokens", 9}}));
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_EQ(bodies()[0]["cache_prompt"], true);
  EXPECT_FALSE(bodies()[0].contains("stream"));
}

TEST_F(OpenAiLaneTest, StreamedReplyFromALaneThatNeverStopsIsCut) {
  std::atomic<bool> stopped{false};
  answer_with([&](const StubRequest&, StubConnection& conn) {
    conn.send_head(200, "text/event-stream");
    while (conn.send(content_event("again and again, "))) {
    }
    stopped = true;
  });
  json body = chat_body();
  body["_telemetry_quiet_stream"] = true;
  auto reply = request(body);
  ASSERT_TRUE(reply) << route_.last_error;
  EXPECT_EQ((*reply)["runaway_cut"]["reason"], "the output began repeating itself");
  EXPECT_NE((*reply)["message"]["content"].get<std::string>().find("[Sivo cut this output after"),
            std::string::npos);
  EXPECT_EQ(bodies()[0]["stream"], true);
  EXPECT_EQ(bodies()[0]["stream_options"], (json{{"include_usage", true}}));
  lane_->stop();
  EXPECT_TRUE(stopped);
}

TEST_F(OpenAiLaneTest, StreamAllowanceCutsAndAPauseFails) {
  answer_with([](const StubRequest&, StubConnection& conn) {
    conn.send_head(200, "text/event-stream");
    for (int i = 0; conn.send(content_event(fmt::format("word{} ", i))); ++i) {
    }
  });
  json body = chat_body();
  body["_telemetry_quiet_stream"] = true;
  body["_stream_output_char_budget"] = 500;
  auto reply = request(body);
  ASSERT_TRUE(reply) << route_.last_error;
  EXPECT_EQ((*reply)["runaway_cut"]["reason"], "it passed this turn's output budget of 500 characters");
}

TEST_F(OpenAiLaneTest, CancelledRunEndsTheStreamWithoutAReply) {
  answer_with([this](const StubRequest&, StubConnection& conn) {
    conn.send_head(200, "text/event-stream");
    conn.send(content_event("some output "));
    context_.cancel->cancel();
    for (int i = 0; conn.send(content_event(fmt::format("more{} ", i))); ++i) {
    }
  });
  json body = chat_body();
  body["_telemetry_quiet_stream"] = true;
  EXPECT_FALSE(request(body));
  EXPECT_FALSE(route_.last_error.empty());
}

TEST_F(OpenAiLaneTest, OverflowIsRefittedOnceWithCoreTools) {
  answer(
      400,
      R"x({"error":{"message":"the request (20000 tokens) exceeds the available context size (16384 tokens)",)x"
      R"x("type":"exceed_context_size_error"}})x");
  answer(200, completion(assistant_message("fits now")));
  json body = chat_body();
  body["tools"] = json::array({tool("read_file"), tool("browser_open"), tool("write_file")});
  auto reply = request(body);
  ASSERT_TRUE(reply) << route_.last_error;
  EXPECT_EQ((*reply)["message"]["content"], "fits now");
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["options"]["num_ctx"], 16384);
  ASSERT_EQ(sent[1]["tools"].size(), 2u);
  EXPECT_EQ(sent[1]["tools"][1]["function"]["name"], "write_file");
  EXPECT_TRUE(capture_.contains(
      log::Stream::out,
      "[OperatorContextOverflowRetry] overflow n_ctx=16384 real_prompt_tokens=Some(20000)"));
  EXPECT_TRUE(
      capture_.contains(log::Stream::out, "pruned tools (1 dropped, 2 kept) after exceed_context_size 400"));
}

// A run's transcript the lane could not hold: the re-fit compacts it by meaning first, so the
// older replies reach the lane as digests of themselves while the task and the newest turns stay
// whole, rather than folded into one block or lost from the top.
TEST_F(OpenAiLaneTest, AnOverflowedTranscriptIsCompactedByMeaningBeforeItIsCut) {
  answer(
      400,
      R"x({"error":{"message":"the request (12000 tokens) exceeds the available context size (8192 tokens)",)x"
      R"x("type":"exceed_context_size_error"}})x");
  answer(200, completion(assistant_message("fits now")));
  json body = chat_body();
  json& messages = body["messages"];
  for (int i = 0; i < 10; ++i) {
    std::string reply = "Reply " + std::to_string(i) + ":";
    while (reply.size() < (i < 6 ? 2300u : 60u)) reply += " the schooner kept her course past the northern light";
    messages.push_back({{"role", "assistant"}, {"content", reply}});
    messages.push_back({{"role", "user"}, {"content", "Question " + std::to_string(i + 1) + ": where next?"}});
  }
  auto reply = request(body);
  ASSERT_TRUE(reply) << route_.last_error;
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(capture_.contains(log::Stream::out, "[OperatorContextOverflowRetry] compacted by meaning: len="));
  size_t digests = 0;
  for (const json& m : sent[1]["messages"]) {
    const std::string content = m.value("content", "");
    if (content.starts_with("[assistant]: Reply ")) ++digests;
    EXPECT_FALSE(content.starts_with("[Earlier conversation semantically compacted]")) << sent[1]["messages"].dump(1);
  }
  EXPECT_GT(digests, 0u) << sent[1]["messages"].dump(1);
  EXPECT_EQ(sent[1]["messages"][1]["content"], "go") << "the task stays whole";
  EXPECT_EQ(sent[1]["messages"].back()["content"], "Question 10: where next?");
}

TEST_F(OpenAiLaneTest, JinjaRefusalFallsBackToTheSchemaBody) {
  answer(500, R"({"error":{"message":"tools param requires --jinja flag"}})");
  answer(200, completion(assistant_message(R"({"name":"read_file","args":{"path":"a"}})")));
  json body = chat_body();
  body["tools"] = json::array({tool("read_file")});
  auto reply = request(body);
  ASSERT_TRUE(reply) << route_.last_error;
  EXPECT_NE((*reply)["message"]["content"].get<std::string>().find("<tool_call>"), std::string::npos);
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].contains("tools"));
  EXPECT_FALSE(sent[1].contains("tools"));
  EXPECT_TRUE(sent[1].contains("json_schema"));

  // Schema first: the refusal is not followed by a second schema request.
  env_.set("SIVO_LLAMA_JSON_SCHEMA_TOOLS", "first");
  answer(500, R"({"error":{"message":"tools param requires --jinja flag"}})");
  EXPECT_FALSE(request(body));
  ASSERT_EQ(bodies().size(), 3u);
  EXPECT_TRUE(bodies()[2].contains("json_schema"));
  EXPECT_TRUE(route_.last_error.starts_with(fmt::format("OpenAI /v1 on :{} returned 500: ", lane_->port())));
  EXPECT_TRUE(capture_.contains(log::Stream::err, "[OperatorLlamaError] " + route_.last_error));
}

// On a lane that runs the node's ChatML tool template, a turn that must call a tool continues an
// opened call, one call that stops where it closes; a lane on another template, or a turn that may
// answer in prose, gets the body as it was.
TEST_F(OpenAiLaneTest, ARequiredCallOnOurToolTemplateContinuesAnOpenedCall) {
  struct Case {
    const char* name;
    std::string lane_template;
    json choice;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"required on ours", std::string(lanes::chatml_tools_template()), {{"type", "any"}}, true},
      {"a named tool on ours", std::string(lanes::chatml_tools_template()),
       {{"type", "tool"}, {"name", "read_file"}}, true},
      {"auto on ours", std::string(lanes::chatml_tools_template()), "auto", false},
      {"required on the model's own", "{{ messages }}<|im_start|><|im_end|>", {{"type", "any"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    props_ = {{"chat_template", c.lane_template}, {"n_ctx", 8192}};
    const size_t before = bodies().size();
    answer(200, completion(json{{"role", "assistant"},
                                {"content", ""},
                                {"tool_calls", json::array({{{"id", "c1"},
                                                             {"type", "function"},
                                                             {"function",
                                                              {{"name", "read_file"},
                                                               {"arguments", R"({"path":"a"})"}}}}})}}));
    json body = chat_body();
    body["tools"] = json::array({tool("read_file"), tool("list_files")});
    body["tool_choice"] = c.choice;
    auto reply = request(body);
    ASSERT_TRUE(reply) << route_.last_error;
    EXPECT_EQ((*reply)["message"]["tool_calls"][0]["function"]["name"], "read_file");
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), before + 1);
    const json& last = sent.back()["messages"].back();
    if (c.opened) {
      EXPECT_EQ(last, (json{{"role", "assistant"}, {"content", "<tool_call>\n"}}));
      EXPECT_EQ(sent.back()["parallel_tool_calls"], false);
      EXPECT_EQ(sent.back()["stop"], json::array({"</tool_call>"}));
      EXPECT_EQ(sent.back()["messages"].size(), 3u);
    } else {
      EXPECT_EQ(last, (json{{"role", "user"}, {"content", "go"}}));
      EXPECT_FALSE(sent.back().contains("stop"));
    }
  }
  EXPECT_TRUE(capture_.contains(log::Stream::out,
                                fmt::format("[OperatorLlamaToolCall] :{} tool_choice=\"required\"", lane_->port())));
}

TEST(OpenAiLaneBody, AnOpenedCallKeepsTheBodysStopsAndNeverFollowsAnAssistantTurn) {
  json native{{"messages", json::array({{{"role", "user"}, {"content", "go"}}})},
              {"tools", json::array({tool("read_file")})},
              {"tool_choice", "required"},
              {"stop", "END"}};
  EXPECT_TRUE(native_body_requires_tool_call(native));
  ASSERT_TRUE(open_required_tool_call(native));
  EXPECT_EQ(native["stop"], json::array({"END", "</tool_call>"}));
  // Opened once: the body now ends with the assistant's opening, which is not opened again.
  EXPECT_FALSE(open_required_tool_call(native));
  EXPECT_EQ(native["messages"].size(), 2u);
  json no_tools{{"messages", json::array({{{"role", "user"}, {"content", "go"}}})}, {"tool_choice", "required"}};
  EXPECT_FALSE(native_body_requires_tool_call(no_tools));
  EXPECT_FALSE(open_required_tool_call(no_tools));
}

TEST_F(OpenAiLaneTest, ReasoningOnlyReplyIsRetriedWithoutThinking) {
  answer(200, completion({{"role", "assistant"}, {"content", ""}, {"reasoning_content", "..."}}));
  answer(200, completion(assistant_message("plain answer")));
  auto reply = request(chat_body());
  ASSERT_TRUE(reply) << route_.last_error;
  EXPECT_EQ((*reply)["message"]["content"], "plain answer");
  EXPECT_EQ(bodies()[1]["chat_template_kwargs"]["enable_thinking"], false);

  answer(200, completion({{"role", "assistant"}, {"content", ""}, {"reasoning_content", "..."}}));
  answer(200, completion(assistant_message(" ")));
  EXPECT_FALSE(request(chat_body()));
  EXPECT_EQ(
      route_.last_error,
      fmt::format("OpenAI /v1 on :{} returned reasoning_content but no assistant content; retry without "
                  "thinking produced no content",
                  lane_->port()));
}

TEST_F(OpenAiLaneTest, RefusedLaneWaitsForRecoveryOnce) {
  const std::string dead = "http://127.0.0.1:1";  // nothing listens there: refused
  const std::string live = lane_->url();
  // The chat request finds the lane gone; the recovery probe finds it back; the resend finds it
  // gone again.
  std::vector<std::string> urls{dead, live, dead};
  size_t asked = 0;
  base_url_ = [&](uint16_t) { return urls[std::min(asked++, urls.size() - 1)]; };
  windows_.store(lane_->port(), 4096);
  EXPECT_FALSE(request(chat_body()));
  EXPECT_EQ(asked, 3u);
  EXPECT_TRUE(route_.last_error.starts_with(
      fmt::format("OpenAI-compatible endpoint on port {} failed during connection failure: ", lane_->port())))
      << route_.last_error;
  EXPECT_FALSE(windows_.lookup(lane_->port())) << "a recovered lane is measured again";
  EXPECT_TRUE(capture_.contains(
      log::Stream::out, fmt::format("[OperatorLlamaRecovery] port {} recovered and serves tiny.gguf after 1 "
                                    "probe(s)",
                                    lane_->port())));
}

// The request's turn on the engine of a guarded lane: the operator body is pinned to slot 0.
TEST_F(OpenAiLaneTest, WaitsWhileItsSlotIsHeldAndGivesTheTurnBackAfterAnAnswerOrAnError) {
  struct Case {
    const char* name;
    lanes::EngineClaim held;
    bool waits;
    int status;
  };
  const std::vector<Case> cases = {
      {"its slot held, then an answer", lanes::EngineClaim::of_slot(0), true, 200},
      {"the whole port held, then an error", lanes::EngineClaim::whole_port(), true, 500},
      {"another slot held", lanes::EngineClaim::of_slot(1), false, 200},
  };
  const auto gate = guard_lane();
  size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status == 200) {
      answer(200, completion(assistant_message("done")));
    } else {
      answer(500, R"({"error":"broken"})");
    }
    std::optional<lanes::EngineTurn> other = gate->try_acquire(c.held);
    ASSERT_TRUE(other);
    std::optional<json> reply;
    std::thread caller([&] { reply = request(chat_body()); });
    if (c.waits) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(requests_seen(), before) << "the request reached a busy slot";
      EXPECT_EQ(gate->waiting(), 1u);
      other.reset();
    }
    caller.join();
    EXPECT_EQ(requests_seen(), before + 1);
    before = requests_seen();
    EXPECT_EQ(reply.has_value(), c.status == 200) << route_.last_error;
    other.reset();
    EXPECT_EQ(gate->holding() + gate->waiting(), 0u) << "the request kept its turn";
  }
}

TEST_F(OpenAiLaneTest, AStreamedAnswerHoldsItsTurnUntilItsLastEvent) {
  const auto gate = guard_lane();
  std::atomic<bool> let_finish{false};
  std::atomic<bool> streaming{false};
  answer_with([&](const StubRequest&, StubConnection& conn) {
    conn.send_head(200, "text/event-stream");
    conn.send(content_event("half "));
    streaming = true;
    while (!let_finish) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    conn.send(content_event("done"));
    conn.send("data: [DONE]\n\n");
  });
  json body = chat_body();
  body["_telemetry_quiet_stream"] = true;
  std::optional<json> reply;
  std::thread caller([&] { reply = request(body); });
  while (!streaming) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gate->holding(), 1u);
  EXPECT_FALSE(gate->try_acquire(lanes::EngineClaim::of_slot(0))) << "the slot was free while it streamed";
  let_finish = true;
  caller.join();
  ASSERT_TRUE(reply) << route_.last_error;
  EXPECT_EQ((*reply)["message"]["content"], "half done");
  EXPECT_EQ(gate->holding(), 0u);
}

TEST_F(OpenAiLaneTest, ACancelledRunStopsWaitingForItsTurnAndSendsNothing) {
  const auto gate = guard_lane();
  answer(200, completion(assistant_message("never")));
  std::optional<lanes::EngineTurn> other = gate->try_acquire(lanes::EngineClaim::whole_port());
  std::optional<json> reply;
  std::thread caller([&] { reply = request(chat_body()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  context_.cancel->cancel();
  caller.join();
  EXPECT_FALSE(reply);
  EXPECT_NE(route_.last_error.find("cancelled"), std::string::npos) << route_.last_error;
  EXPECT_EQ(requests_seen(), 0u);
  EXPECT_EQ(gate->waiting(), 0u) << "the cancelled request kept its place";
  other.reset();
  EXPECT_TRUE(gate->try_acquire(lanes::EngineClaim::of_slot(0)));
}

}  // namespace
}  // namespace sivo::operator_

// Local request preparation: context settings, window sizing on the worked examples, output
// limits, thinking, tools per dialect, fitting an oversized conversation, and the trace line and
// settings it leaves, against a real settings database.
#include "operator/model/operator_local_request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context/testing/context_messages.h"
#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"
#include "operator/model/operator_call_checks.h"

namespace sivo::operator_ {
namespace {

using context::testing::msg;
using context::testing::tok;
using nlohmann::json;

TEST(OperatorLocalRequest, ContextSettingsFromAgentAndBody) {
  struct Case {
    std::optional<context::ContextSettings> agent;
    json body;
    std::string mode;
    std::optional<uint32_t> override_window;
  };
  const Case cases[] = {
      {std::nullopt, json::object(), "auto", std::nullopt},
      {std::nullopt, json{{"context_window_override", 12000}}, "manual", 12000},
      {context::ContextSettings{"max", std::nullopt}, json{{"context_window_override", 12000}}, "max", 12000},
      {context::ContextSettings{"max", 9000}, json{{"context_mode", "Auto"}}, "auto", 9000},
      {context::ContextSettings{"manual", 9000}, json{{"context_window_override", "12000"}}, "manual",
       std::nullopt},
      {std::nullopt, json{{"context_mode", 3}}, "auto", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = operator_call_context_settings(c.agent, c.body);
    EXPECT_EQ(s.context_mode, c.mode) << c.body;
    EXPECT_EQ(s.context_window_override, c.override_window) << c.body;
  }
}

TEST(OperatorLocalRequest, WindowSizingRules) {
  struct Case {
    std::string mode;
    std::optional<uint32_t> override_window;
    uint32_t planned, prompt, limit, want;
  };
  const Case planned_cases[] = {
      {"manual", 12000, 6000, 100, 32768, 12000},
      {"manual", 1000, 6000, 100, 32768, 2048},  // raised to the floor
      {"manual", std::nullopt, 6000, 100, 32768, 6000},
      {"manual", 12000, 6000, 100, 1500, 1500},  // a floor above the limit gives the limit
      {"auto", std::nullopt, 1000, 2500, 32768, 2048},
      {"auto", std::nullopt, 1000, 2501, 32768, 4096},
      {"auto", std::nullopt, 1000, 6000, 32768, 4096},
      {"auto", std::nullopt, 1000, 6001, 32768, 10097},
      {"max", std::nullopt, 20000, 6001, 32768, 20000},
      {"auto", std::nullopt, 1000, 30000, 32768, 32768},
  };
  for (const auto& c : planned_cases) {
    EXPECT_EQ(planned_operator_window(context::ContextSettings{c.mode, c.override_window}, c.planned,
                                      c.prompt, c.limit),
              c.want)
        << c.mode << " " << c.prompt;
  }
  // Without a plan: Ollama sizes from the prompt (3,000 + 4,096 raised to 8,192), a llama-server
  // lane takes the model's limit.
  EXPECT_EQ(default_operator_window(true, std::nullopt, 3000, 32768), 8192u);
  EXPECT_EQ(default_operator_window(true, std::nullopt, 10000, 32768), 14096u);
  EXPECT_EQ(default_operator_window(false, std::nullopt, 3000, 32768), 32768u);
  EXPECT_EQ(default_operator_window(true, 20000, 3000, 32768), 20000u);
  EXPECT_EQ(default_operator_window(true, std::nullopt, 3000, 4096), 4096u);
}

class PrepareTest : public db::testing::FreshDbTest {
 protected:
  // The lane's window as the test sets it, each port it is asked for kept.
  struct FixtureWindow final : OperatorLocalSources {
    explicit FixtureWindow(PrepareTest& t) : test(t) {}
    bool has_lane_window() const override { return true; }
    std::optional<uint32_t> lane_window(uint16_t port) const override {
      test.probed_.push_back(port);
      return test.lane_window_;
    }
    PrepareTest& test;
  };

  OperatorLocalRequestServices services() {
    OperatorLocalRequestServices s{env_};
    s.db = db_.get();
    s.activity = &activity_;
    s.sources = std::make_shared<FixtureWindow>(*this);
    return s;
  }
  PreparedLocalRequest prepare(const json& body, bool ollama = false, std::string model = "tiny-llama.gguf") {
    return prepare_local_operator_request(services(), "llama-server/" + model, model, ollama, body, 18080);
  }

  log::Capture capture_;
  MapEnv env_;
  OperatorModelActivity activity_;
  std::optional<uint32_t> lane_window_;
  std::vector<uint16_t> probed_;
};

json chat(std::string system = "You are the operator.") {
  return json{{"messages", json::array({msg("system", std::move(system)), msg("user", "list the files")})}};
}

TEST_F(PrepareTest, LaneWindowCapsTheBodysWindow) {
  lane_window_ = 8192;
  json body = chat();
  body["options"] = {{"num_ctx", 16384}};
  const auto p = prepare(body);
  EXPECT_EQ(p.num_ctx, 8192u);
  EXPECT_EQ(p.body["options"]["num_ctx"], 8192);
  EXPECT_EQ(activity_.context_window.load(), 8192u);
  EXPECT_EQ(probed_, std::vector<uint16_t>{18080});

  // Without a body window or a plan a llama-server lane gets the model's limit, capped by the lane.
  lane_window_.reset();
  const uint32_t limit =
      context::model_context_limit(std::nullopt, "tiny-llama.gguf", context::kMaxContextWindow);
  EXPECT_EQ(prepare(chat()).num_ctx, limit);
  lane_window_ = 4096;
  EXPECT_EQ(prepare(chat()).num_ctx, std::min(limit, 4096u));
}

// A wire tool with a long description and described parameters.
json described_tool(const std::string& name) {
  const std::string words(600, 'w');
  return json{{"type", "function"},
              {"function",
               {{"name", name},
                {"description", "Does " + name + ". " + words},
                {"parameters",
                 {{"type", "object"},
                  {"properties", {{"path", {{"type", "string"}, {"description", "Where. " + words}}}}}}}}}};
}

// The tools a lane's template writes into the prompt are cut to short descriptions past a quarter
// of its window, every tool kept; in a window with room they stay as they are.
TEST(OperatorLocalRequest, ToolsKeepToAQuarterOfASmallWindow) {
  json tools = json::array();
  for (const char* name : {"write_file", "task_complete", "web_search", "browser_open"}) tools.push_back(described_tool(name));
  struct Case {
    const char* name;
    uint32_t window;
    bool shortened;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"room enough", 131072, false, {"write_file", "task_complete", "web_search", "browser_open"}},
      {"shortened", 1536, true, {"write_file", "task_complete", "web_search", "browser_open"}},
      {"a window smaller than even the short tools", 512, true,
       {"write_file", "task_complete", "web_search", "browser_open"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body{{"tools", tools}};
    const uint32_t before = estimate_tool_field_tokens("m.gguf", body);
    const uint32_t after = fit_tools_to_window("m.gguf", body, c.window);
    EXPECT_EQ(after, estimate_tool_field_tokens("m.gguf", body));
    std::vector<std::string> kept;
    for (const auto& t : body["tools"]) kept.push_back(t["function"]["name"]);
    EXPECT_EQ(kept, c.kept);
    const json& first = body["tools"][0]["function"];
    if (c.shortened) {
      EXPECT_LT(after, before);
      EXPECT_EQ(first["description"], "Does write_file.");
      EXPECT_FALSE(first["parameters"]["properties"]["path"].contains("description"));
      EXPECT_EQ(first["parameters"]["properties"]["path"]["type"], "string");
    } else {
      EXPECT_EQ(after, before);
      EXPECT_EQ(body["tools"], tools);
    }
  }
}

// A small model's request offered the whole catalogue keeps the core tools when even the short
// descriptions take more than a quarter of its window; a larger model's keeps every tool.
TEST(OperatorLocalRequest, ASmallModelsToolsKeepToTheCoreWhenShortOnesStillOverflow) {
  json tools = json::array();
  for (int i = 0; i < 110; ++i) tools.push_back(described_tool("catalogue_tool_" + std::to_string(i)));
  for (const char* name : {"write_file", "read_file", "edit_file", "task_complete"})
    tools.push_back(described_tool(name));
  json small{{"tools", tools}};
  const uint32_t tokens = fit_tools_to_window("smollm2-1.7b-instruct-q4_k_m.gguf", small, 8192);
  std::vector<std::string> kept;
  for (const auto& t : small["tools"]) kept.push_back(t["function"]["name"]);
  EXPECT_EQ(kept, (std::vector<std::string>{"write_file", "read_file", "edit_file", "task_complete"}));
  EXPECT_LE(tokens, 8192u / 4);
  EXPECT_EQ(small["tools"][0]["function"]["parameters"]["properties"]["path"]["type"], "string");
  json large{{"tools", tools}};
  (void)fit_tools_to_window("qwen2.5-coder-14b-instruct-q4_k_m.gguf", large, 8192);
  EXPECT_EQ(large["tools"].size(), tools.size());
}

// Through the whole preparation: a small lane's tools are shortened, every one kept.
TEST_F(PrepareTest, ASmallLanesToolsAreFittedBeforeItsMessages) {
  lane_window_ = 4096;
  json body = chat();
  body["tools"] = json::array();
  for (int i = 0; i < 12; ++i) body["tools"].push_back(described_tool(i % 2 ? "write_file" : "web_search"));
  const auto p = prepare(body);
  EXPECT_EQ(p.num_ctx, 4096u);
  EXPECT_LE(estimate_tool_field_tokens("tiny-llama.gguf", p.body), 4096u / 4);
  EXPECT_EQ(p.body["tools"].size(), 12u);
  EXPECT_TRUE(capture_.contains(log::Stream::out, "[OperatorContextFit] tools took "));
}

TEST_F(PrepareTest, OllamaWindowFromThePromptAndItsCap) {
  lane_window_ = 2048;  // the lane's window does not bind an Ollama call
  json body = chat();
  body["messages"][1]["content"] = tok(3000);
  const uint32_t limit = context::model_context_limit(std::nullopt, "big.gguf", context::kMaxContextWindow);
  const auto p = prepare(body, true, "big.gguf");
  EXPECT_EQ(p.num_ctx, default_operator_window(true, std::nullopt, p.prompt_tokens, limit));
  EXPECT_GE(p.num_ctx, 8192u);
  EXPECT_FALSE(p.body.contains("tools")) << "Ollama bodies get their tools when shaped";

  env_.set("SIVO_OLLAMA_NUM_CTX", "4096");
  env_.set("SIVO_OLLAMA_NUM_PREDICT", "300");
  const auto capped = prepare(body, true, "big.gguf");
  EXPECT_EQ(capped.num_ctx, 4096u);
  EXPECT_EQ(capped.body["options"]["num_predict"], 300);
}

TEST_F(PrepareTest, OutputLimitIsClampedIntoBothKeys) {
  struct Case {
    json extra;
    uint32_t want;
  };
  const Case cases[] = {
      {json{{"max_tokens", 10}}, 64},
      {json{{"max_tokens", 1000000}}, 262144},
      {json{{"options", {{"num_predict", 700}}}}, 700},
      {json{{"n_predict", 900}}, 900},
      {json{{"max_tokens", -5}, {"n_predict", 800}}, 800},
  };
  for (const auto& c : cases) {
    json body = chat();
    body.update(c.extra);
    const auto p = prepare(body);
    EXPECT_EQ(p.body["max_tokens"], c.want) << c.extra;
    EXPECT_EQ(p.body["n_predict"], c.want) << c.extra;
    EXPECT_EQ(p.max_out, c.want);
  }
}

TEST_F(PrepareTest, ThinkingSwitchAndInstruction) {
  const std::string high = "Reason carefully and step by step before answering; check your work.";
  struct Case {
    json extra;
    std::optional<std::string> reasoning_env;
    bool think;
    json enable_thinking;
  };
  const Case cases[] = {
      {json::object(), std::nullopt, true, true},
      {json{{"think", false}}, std::nullopt, false, false},
      {json{{"think", false}, {"chat_template_kwargs", {{"enable_thinking", true}}}}, std::nullopt, false,
       true},
      {json::object(), "off", false, false},
      {json{{"think", true}}, "off", true, true},
  };
  for (const auto& c : cases) {
    if (c.reasoning_env) {
      env_.set("SIVO_REASONING", *c.reasoning_env);
    } else {
      env_.unset("SIVO_REASONING");
    }
    json body = chat();
    body.update(c.extra);
    const auto p = prepare(body);
    EXPECT_EQ(p.body["think"], c.think) << c.extra;
    EXPECT_EQ(p.body["chat_template_kwargs"]["enable_thinking"], c.enable_thinking) << c.extra;
    EXPECT_EQ(p.body["messages"][0]["content"],
              c.think ? "You are the operator.\n\n" + high : std::string("You are the operator."))
        << c.extra;
  }
}

TEST_F(PrepareTest, BodyShapeToolsSamplingAndTrace) {
  json body = chat();
  body["model"] = "whatever";
  body["_model_fallback_attempt"] = true;
  body["options"] = {{"temperature", 0.2}, {"top_p", 0.9}};
  body["top_p"] = 0.5;
  const auto p = prepare(body);
  EXPECT_EQ(p.body["model"], "tiny-llama.gguf");
  EXPECT_FALSE(p.body.contains("_model_fallback_attempt"));
  EXPECT_EQ(p.body["temperature"], 0.2);
  EXPECT_EQ(p.body["top_p"], 0.5);
  ASSERT_TRUE(p.body["tools"].is_array());
  EXPECT_FALSE(p.body["tools"].empty());
  EXPECT_EQ(p.body["tool_choice"], "auto");
  EXPECT_EQ(p.body["parallel_tool_calls"], true);

  json own_tools = chat();
  own_tools["tools"] = json::array();
  own_tools["tool_choice"] = "none";
  const auto kept = prepare(own_tools);
  EXPECT_EQ(kept.body["tools"], json::array());
  EXPECT_EQ(kept.body["tool_choice"], "none");
  // A text-only request is given no tools of the node's: they would only take its messages' room.
  json text_only = chat();
  text_only["tool_choice"] = "none";
  const auto plain = prepare(text_only);
  EXPECT_FALSE(plain.body.contains("tools")) << plain.body.dump();
  EXPECT_EQ(plain.body["tool_choice"], "none");

  EXPECT_TRUE(capture_.contains(
      log::Stream::out,
      fmt::format("[OperatorTrace] requested_model=llama-server/tiny-llama.gguf local_model=tiny-llama.gguf "
                  "prompt_tokens={} context_mode=auto context_override=None adaptive_num_ctx=Some({})",
                  kept.prompt_tokens, kept.num_ctx)));
  EXPECT_EQ(db::get_setting(*db_, nullptr, 1, "operator_last_requested_model"),
            "llama-server/tiny-llama.gguf");
  EXPECT_EQ(db::get_setting(*db_, nullptr, 1, "operator_last_local_model"), "tiny-llama.gguf");
}

TEST_F(PrepareTest, OversizedConversationIsFittedKeepingPinnedMessages) {
  json body{{"options", {{"num_ctx", 4096}}}, {"max_tokens", 256}, {"think", false}};
  json messages = json::array({msg("system", "rules " + tok(100))});
  for (int i = 0; i < 20; ++i) {
    messages.push_back(msg("user", "question " + std::to_string(i) + " " + tok(200)));
    messages.push_back(msg("assistant", "answer " + std::to_string(i) + " " + tok(200)));
  }
  messages.push_back(msg("user", "the live task " + tok(100)));
  body["messages"] = messages;
  const auto p = prepare(body);
  const json& out = p.body["messages"];
  ASSERT_TRUE(out.is_array());
  EXPECT_LT(out.size(), messages.size());
  EXPECT_EQ(out.front()["content"], messages.front()["content"]);
  EXPECT_EQ(out.back()["content"], messages.back()["content"]);
  EXPECT_LT(p.prompt_tokens, 4096u);
  EXPECT_TRUE(
      capture_.contains(log::Stream::out, fmt::format("[OperatorContextFit] trimmed oversized task to "
                                                      "prompt_tokens={} num_ctx=4096",
                                                      p.prompt_tokens)));

  // A live message larger than the window cannot fit: it is sent whole and the refusal is logged.
  json huge{{"options", {{"num_ctx", 4096}}}, {"think", false}};
  huge["messages"] = json::array({msg("system", "rules"), msg("user", tok(9000))});
  const auto q = prepare(huge);
  EXPECT_EQ(q.body["messages"], huge["messages"]);
  EXPECT_TRUE(capture_.contains(log::Stream::out, "[OperatorContextFit] cannot fit: request_tokens="));
  EXPECT_TRUE(capture_.contains(log::Stream::out, "num_ctx=4096 - nothing droppable is left"));
}

}  // namespace
}  // namespace sivo::operator_

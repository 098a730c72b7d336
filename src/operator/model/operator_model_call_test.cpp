// The operator model call: model resolution, the route decision, the fallback ladder and its
// texts, against loopback providers stored in a real database, with the local route and the
// nested traced call as recorded stand-ins.
#include "operator/model/operator_model_call.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"
#include "operator/testing/operator_fixtures.h"

namespace sivo::operator_ {
namespace {

using namespace testing;

constexpr std::string_view kRepairTail =
    " Open Models: dashboard.html?tab=models or Agents: dashboard.html?tab=agents to repair it.";

// ---------------------------------------------------------------------------------------------
// Pure parts

TEST(OperatorCallRoute, DecidesLocalModelDialectAndStrictness) {
  const std::vector<providers::ModelProvider> providers = {
      {"openrouter", "OR", "http://127.0.0.1:1", "", "openai-compat", true, {}},
      {"ollama", "Ollama", "http://127.0.0.1:11434", "", "ollama", true, {}},
      {"acme", "Acme", "http://127.0.0.1:1", "", "openai-compat", true, {}},
      {"off", "Off", "http://127.0.0.1:1", "", "openai-compat", false, {}},
  };
  struct Case {
    std::string spec;
    std::string default_model;
    std::optional<std::string> enforced;
    std::string local_model;
    bool provider_found, wants_ollama, strict;
  };
  const Case cases[] = {
      {"qwen3:8b", "def", {}, "qwen3:8b", false, true, false},
      {"Qwen3.5-9B-Q4_K_M.gguf", "def", {}, "Qwen3.5-9B-Q4_K_M.gguf", false, false, false},
      {"ollama/qwen3:8b", "def", {}, "qwen3:8b", true, true, false},
      {"llama-server/x.gguf", "def", {}, "x.gguf", false, false, false},
      {"openrouter/some/model", "Qwen3-14B.gguf", {}, "Qwen3-14B.gguf", true, false, true},
      {"nowhere/some/model", "Qwen3-14B.gguf", {}, "Qwen3-14B.gguf", false, false, false},
      {"nowhere/some/model", "def", "nowhere/some/model", "def", false, false, true},  // enforced
      {"acme/m.gguf", "def", {}, "def", true, false, false},        // .gguf is never strict
      {"off/m", "llama3:8b", {}, "llama3:8b", false, true, false},  // disabled: an Ollama tag default
      {"acme/m", "llama3:8b", {}, "llama3:8b", true, false, true},  // found: not Ollama
  };
  for (const auto& c : cases) {
    auto r = plan_operator_call_route(c.spec, c.default_model, providers, c.enforced, json::object());
    EXPECT_EQ(r.local_model, c.local_model) << c.spec;
    EXPECT_EQ(r.provider_found, c.provider_found) << c.spec;
    EXPECT_EQ(r.wants_ollama, c.wants_ollama) << c.spec;
    EXPECT_EQ(r.strict_model, c.strict) << c.spec;
    EXPECT_FALSE(r.fallback_attempt);
  }
  EXPECT_TRUE(
      plan_operator_call_route("m", "", {}, {}, json{{"_model_fallback_attempt", true}}).fallback_attempt);
  EXPECT_FALSE(
      plan_operator_call_route("m", "", {}, {}, json{{"_model_fallback_attempt", "true"}}).fallback_attempt);
}

TEST(OperatorCallRoute, EnforcedModelWinsAndLogsTheOverride) {
  struct Case {
    json body;
    std::string enforced, default_model, want;
    bool logs;
  };
  const Case cases[] = {
      {json{{"model", "qwen3:8b"}}, "anthropic/claude-x", "def", "anthropic/claude-x", true},
      {json{{"model", " anthropic/claude-x "}}, "anthropic/claude-x", "def", "anthropic/claude-x", false},
      {json::object(), "anthropic/claude-x", "def", "anthropic/claude-x", false},
      {json{{"model", "  qwen3:8b "}}, "", "def", "qwen3:8b", false},
      {json{{"model", "   "}}, "", "def", "def", false},
      {json{{"model", 7}}, "", "def", "def", false},
      {json::array(), "", "", "", false},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    providers::ProviderCallScope scope;
    scope.enforced_model = c.enforced;
    EXPECT_EQ(resolve_operator_request_model(c.body, c.default_model, scope), c.want) << c.body.dump();
    EXPECT_EQ(capture.contains(
                  log::Stream::out,
                  "[OperatorModelEnforce] selected_model=anthropic/claude-x overriding body_model=qwen3:8b"),
              c.logs)
        << c.body.dump();
  }
}

TEST(OperatorCallRoute, FallbackModelsSkipBlanksTheSpecAndRepeats) {
  using Opt = std::optional<std::string>;
  EXPECT_EQ(operator_fallback_models("ollama/qwen3:8b",
                                     {Opt(" qwen3:8b "), Opt("  "), Opt(), Opt("llama-server/a.gguf")}),
            (std::vector<std::string>{"llama-server/a.gguf"}));
  EXPECT_EQ(operator_fallback_models("x", {Opt("b"), Opt("ollama/B"), Opt(" c "), Opt("b")}),
            (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(operator_fallback_models("x", {Opt("ollama/"), Opt("llama-server/ ")}),
            std::vector<std::string>{});
}

TEST(OperatorCallRoute, DetailAndFinalErrorTexts) {
  OperatorCallRoute r;
  EXPECT_EQ(operator_call_detail(r), "No compatible local model endpoint available");
  r.provider_error = "Provider p failed: x";
  EXPECT_EQ(operator_call_detail(r),
            "Provider p failed: x; local fallback result: No compatible local model endpoint available");
  r.last_error = "Provider p failed: x";
  EXPECT_EQ(operator_call_detail(r), "Provider p failed: x");
  r.provider_error.reset();
  EXPECT_EQ(operator_call_detail(r), "Provider p failed: x");

  struct Case {
    std::string spec, provider_part, local_model, detail, want;
  };
  const Case cases[] = {
      {"m.gguf", "ollama", "m.gguf", "connection refused",
       "The local model lane for m.gguf is recovering. Please try again in a moment. Detail: connection "
       "refused"},
      {"m.gguf", "ollama", "m.gguf", "request Timed Out",
       "The local model lane for m.gguf is recovering. Please try again in a moment. Detail: request Timed "
       "Out"},
      {"llama-server/m", "llama-server", "m", "boom", "Model llama-server/m failed: boom"},
      {"qwen3:8b", "ollama", "qwen3:8b", "connection refused",
       "The configured model `qwen3:8b` isn't working right now. connection refused" +
           std::string(kRepairTail)},
  };
  for (const auto& c : cases) {
    OperatorCallRoute route;
    route.model_spec = c.spec;
    route.provider_part = c.provider_part;
    route.local_model = c.local_model;
    EXPECT_EQ(operator_call_final_error(route, c.detail), c.want);
  }

  OperatorCallRoute strict;
  strict.model_spec = "openrouter/some/model";
  strict.provider_part = "openrouter";
  EXPECT_EQ(
      operator_strict_refusal(strict),
      "The configured model `openrouter/some/model` isn't working right now. Provider 'openrouter' for "
      "selected model 'openrouter/some/model' was not found or is disabled. Refusing to run a different "
      "model." +
          std::string(kRepairTail));
}

// ---------------------------------------------------------------------------------------------
// Whole calls

struct LocalCall {
  OperatorCallRoute route;
  json body;
  uint16_t lane_port = 0;
};

class OperatorModelCallTest : public db::testing::FreshDbTest {
 protected:
  void store_providers(const std::vector<providers::ModelProvider>& list) {
    ASSERT_TRUE(db::upsert_setting(*db_, nullptr, 1, providers::kModelProvidersSetting,
                                   providers::dump_provider_list(list))
                    .has_value());
  }
  void set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(db::upsert_setting(*db_, nullptr, 1, key, value).has_value());
  }
  Result<json> call(const json& body, uint16_t lane_port = 18080) {
    providers::ProviderCallContext pctx{http_, runtime_, env_, clock_, scope_};
    // The default model set, every nested call and local route kept and answered by the test.
    struct Ports : OperatorCallPorts {
      OperatorModelCallTest& t;
      explicit Ports(OperatorModelCallTest& test) : t(test) {}
      std::string default_model() override { return t.default_model_; }
      std::optional<Result<json>> call_traced(const json& b, uint16_t port) override {
        t.nested_.push_back(b);
        EXPECT_EQ(port, 18080);
        return t.nested_answer_(b);
      }
      std::optional<json> local_route(OperatorCallRoute& route, const json& b, uint16_t port) override {
        EXPECT_EQ(t.activity_.calls_in_flight.load(), 1u);
        EXPECT_EQ(t.activity_.calls_active.load(), 1u);
        t.local_.push_back({route, b, port});
        return t.local_answer_(route);
      }
    } ports(*this);
    OperatorCallServices services{pctx, activity_, *db_, &request_, ports};
    return call_operator_model(services, body, lane_port);
  }
  void expect_counters_balanced() {
    EXPECT_EQ(activity_.calls_in_flight.load(), 0u);
    EXPECT_EQ(activity_.calls_active.load(), 0u);
  }

  log::Capture capture_;
  ManualClock clock_;
  HttpClient http_{clock_};
  providers::ProviderRuntime runtime_{2};
  MapEnv env_;
  providers::ProviderCallScope scope_;
  RequestContext request_;
  OperatorModelActivity activity_;
  std::string default_model_;
  std::vector<json> nested_;
  std::vector<LocalCall> local_;
  std::function<Result<json>(const json&)> nested_answer_ = [](const json&) { return fail("nested failed"); };
  std::function<std::optional<json>(OperatorCallRoute&)> local_answer_ = [](OperatorCallRoute&) {
    return std::nullopt;
  };
  json messages_ = json::array({{{"role", "user"}, {"content", "hi"}}});
};

StubHttpServer::Handler openai_reply(std::string text, std::vector<std::string>* models = nullptr) {
  return [text, models](const StubRequest& req, StubConnection& c) {
    if (models) models->push_back(json::parse(req.body).value("model", ""));
    json answer = {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})}};
    c.send_response(200, "application/json", answer.dump());
  };
}

TEST_F(OperatorModelCallTest, NoModelAnywhereFailsAtOnce) {
  auto got = call(json{{"messages", messages_}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "No Operator model is configured right now. Open Models: dashboard.html?tab=models or Agents: "
            "dashboard.html?tab=agents to choose a healthy model.");
  EXPECT_TRUE(local_.empty());
  EXPECT_TRUE(nested_.empty());
  expect_counters_balanced();
}

TEST_F(OperatorModelCallTest, EnforcedModelRunsOnItsProvider) {
  std::vector<std::string> models;
  StubHttpServer server(openai_reply("from acme", &models));
  store_providers({{"acme", "A", server.url(), "k", "openai-compat", true, {}}});
  scope_.enforced_model = "acme/claude-x";
  clock_.set_system_now(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)));

  auto got = call(json{{"model", "qwen3:8b"}, {"messages", messages_}});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ((*got)["model"], "acme/claude-x");
  EXPECT_EQ((*got)["message"]["content"], "from acme");
  EXPECT_EQ(models, std::vector<std::string>{"claude-x"});
  EXPECT_TRUE(capture_.contains(
      "[OperatorModelEnforce] selected_model=acme/claude-x overriding body_model=qwen3:8b"));
  EXPECT_TRUE(local_.empty());
  expect_counters_balanced();
  EXPECT_EQ(activity_.last_activity_ms.load(), 1'700'000'000'123u);
}

TEST_F(OperatorModelCallTest, FailingStrictProviderIsRefusedWithoutLocalOrFallback) {
  StubHttpServer server([](const StubRequest&, StubConnection& c) {
    c.send_response(400, "application/json", R"({"error":"no such model"})");
  });
  store_providers({{"openrouter", "OR", server.url(), "k", "openai-compat", true, {}}});
  set("operator_model", "qwen3:8b");

  auto got = call(json{{"model", "openrouter/some/model"}, {"messages", messages_}});
  ASSERT_FALSE(got.has_value());
  const std::string& text = got.error().message;
  EXPECT_TRUE(
      text.starts_with("The configured model `openrouter/some/model` isn't working right now. Provider "
                       "openrouter returned 400: "))
      << text;
  EXPECT_TRUE(text.ends_with("Refusing to run a different model." + std::string(kRepairTail))) << text;
  EXPECT_TRUE(local_.empty());
  EXPECT_TRUE(nested_.empty());
  expect_counters_balanced();
}

TEST_F(OperatorModelCallTest, UnconfiguredProviderFallsToLocalThenToSettingsModels) {
  default_model_ = "Qwen3-14B.gguf";
  set("operator_model", "Qwen3-14B.gguf");
  set("active_model", " ollama/llama3:8b ");
  set("lightweight_model", "llama3:8b");       // the same model once more
  set("support_model", "nowhere/some/model");  // the setting's own model name
  nested_answer_ = [](const json& b) -> Result<json> {
    if (b["model"] == "Qwen3-14B.gguf") return fail("lane down");
    return json{{"message", {{"role", "assistant"}, {"content", "ok"}}}};
  };

  auto got = call(json{{"model", "nowhere/some/model"}, {"messages", messages_}, {"temperature", 0.2}});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ((*got)["model"], "ollama/llama3:8b");

  ASSERT_EQ(local_.size(), 1u);
  EXPECT_EQ(local_[0].route.local_model, "Qwen3-14B.gguf");
  EXPECT_FALSE(local_[0].route.wants_ollama);
  EXPECT_FALSE(local_[0].route.strict_model);
  EXPECT_EQ(local_[0].lane_port, 18080);

  ASSERT_EQ(nested_.size(), 2u);
  EXPECT_EQ(nested_[0]["model"], "Qwen3-14B.gguf");
  EXPECT_EQ(nested_[1]["model"], "ollama/llama3:8b");
  for (const auto& b : nested_) {
    EXPECT_EQ(b["_model_fallback_attempt"], true);
    EXPECT_EQ(b["temperature"], 0.2);
    EXPECT_EQ(b["messages"], messages_);
  }
  expect_counters_balanced();
}

TEST_F(OperatorModelCallTest, FallbackReplyKeepsItsOwnModelAndDebugLinesNameEachStep) {
  env_.set("SIVO_OPERATOR_DEBUG", "1");
  set("operator_model", "b.gguf");
  set("active_model", "c.gguf");
  nested_answer_ = [](const json& b) -> Result<json> {
    if (b["model"] == "b.gguf") return fail("b broke");
    return json{{"message", {{"content", "ok"}}}, {"model", "served-by-c"}};
  };
  auto got = call(json{{"model", "a.gguf"}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["model"], "served-by-c");
  EXPECT_TRUE(capture_.contains(
      "[OperatorDebug] Model `a.gguf` failed (No compatible local model endpoint available); trying fallback "
      "`b.gguf`"));
  EXPECT_TRUE(capture_.contains("[OperatorDebug] Fallback model `b.gguf` also failed: b broke"));
}

TEST_F(OperatorModelCallTest, OllamaSpecTriesTheProviderThenTheOllamaLanes) {
  StubHttpServer ollama([](const StubRequest&, StubConnection& c) {
    c.send_response(400, "application/json", R"({"error":"model not found"})");
  });
  env_.set("SIVO_OLLAMA_PORT", std::to_string(ollama.port()));
  local_answer_ = [](OperatorCallRoute& route) -> std::optional<json> {
    route.last_error = "connection refused";
    return std::nullopt;
  };

  auto got = call(json{{"model", "ollama/qwen3:8b"}, {"_model_fallback_attempt", true}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(ollama.request_count(), 1u);
  ASSERT_EQ(local_.size(), 1u);
  EXPECT_EQ(local_[0].route.local_model, "qwen3:8b");
  EXPECT_TRUE(local_[0].route.wants_ollama);
  ASSERT_TRUE(local_[0].route.provider_error.has_value());
  EXPECT_TRUE(local_[0].route.provider_error->starts_with("Provider ollama returned 400: "));
  // Not a .gguf model: the "isn't working" text carries both failures; no fallback on a fallback.
  const std::string& text = got.error().message;
  EXPECT_TRUE(
      text.starts_with("The configured model `ollama/qwen3:8b` isn't working right now. Provider ollama "
                       "returned 400: "))
      << text;
  EXPECT_NE(text.find("; local fallback result: connection refused" + std::string(kRepairTail)),
            std::string::npos)
      << text;
  EXPECT_TRUE(nested_.empty());
}

TEST_F(OperatorModelCallTest, LocalReplyEndsTheCall) {
  local_answer_ = [](OperatorCallRoute&) -> std::optional<json> {
    return json{{"message", {{"role", "assistant"}, {"content", "lane says hi"}}}};
  };
  auto got = call(json{{"model", "x.gguf"}}, 18080);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["message"]["content"], "lane says hi");
  EXPECT_TRUE(nested_.empty());
}

TEST_F(OperatorModelCallTest, CountersStayBalancedWhenTheCallIsAbandoned) {
  local_answer_ = [](OperatorCallRoute&) -> std::optional<json> { throw std::runtime_error("dropped"); };
  EXPECT_THROW(call(json{{"model", "x.gguf"}}), std::runtime_error);
  expect_counters_balanced();

  request_.cancel->cancel();
  auto got = call(json{{"model", "x.gguf"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "build cancelled by the user");
  EXPECT_EQ(local_.size(), 1u);  // only the abandoned call reached the local route
  expect_counters_balanced();
}

}  // namespace
}  // namespace sivo::operator_

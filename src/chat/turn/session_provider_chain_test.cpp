// Remote providers answering a socket turn: the cloud-first reference, the first-content limit, the
// visible fall-back text, and chains run against provider stand-ins on loopback through the real
// provider call (an OpenAI-style stream, a Google-style whole answer, a stream of keep-alives only,
// an unconfigured provider id).
#include "chat/turn/session_provider_chain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chat/prompt/answering_model.h"
#include "chat/turn/testing/stored_providers.h"
#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "db/settings_store.h"
#include "db/stores/users.h"
#include "providers/app_provider_runtime.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
namespace asio = boost::asio;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;
using testing::provider_row;
using testing::store_providers;

TEST(ProviderChainRules, CloudFirstReferenceFromTheMainAgent) {
  struct Case {
    const char* setting;
    std::optional<std::string> reference;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},     {"local", std::nullopt}, {" OFF ", std::nullopt}, {"disabled", std::nullopt},
      {"none", std::nullopt}, {"acme/m1", "acme/m1"},  {"acme:m1", "acme/m1"},  {"qwen3.gguf", std::nullopt},
  };
  log::Capture capture;
  for (const Case& c : cases) EXPECT_EQ(cloud_first_reference(c.setting), c.reference) << c.setting;
  EXPECT_TRUE(capture.contains("[CloudFirst] online_model qwen3.gguf is not a provider ref; staying local"));
  // The reference is the main agent's online model, the field the system prompt reads too; its
  // local model ("model") never makes a turn go to the cloud.
  EXPECT_EQ(sivo_online_model(R"([{"id":"operator","online_model":"x/y"},
                                  {"id":"sivo","model":"acme/m2","online_model":" acme:m1 "}])"),
            "acme:m1");
  EXPECT_EQ(sivo_online_model(R"([{"id":"sivo","model":"acme/m2"}])"), std::nullopt);
  EXPECT_EQ(sivo_online_model("not json"), std::nullopt);
}

TEST(ProviderChainRules, FirstContentLimitStreamingAndFallbackTexts) {
  struct Case {
    std::optional<std::string> value;
    int64_t remaining;
    int64_t limit;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 1000, 240},
                                         {"4", 1000, 240},
                                         {"30", 1000, 30},
                                         {"30", 12, 12},
                                         {"junk", 1000, 240}}) {
    MapEnv env;
    if (c.value) env.set("SIVO_INTERACTIVE_FIRST_CONTENT_SECS", *c.value);
    EXPECT_EQ(first_content_limit(env, std::chrono::seconds(c.remaining)).count(), c.limit)
        << c.value.value_or("-");
  }
  EXPECT_TRUE(provider_streams("openai-compat", true));
  EXPECT_FALSE(provider_streams("openai-compat", false));
  EXPECT_FALSE(provider_streams("google", true));
  EXPECT_FALSE(provider_streams("ollama", true));
  EXPECT_EQ(visible_fallback_text("a/b", "qwen3.5:0.8b", std::nullopt),
            "Cloud model a/b did not answer - answering with qwen3.5:0.8b.");
  EXPECT_EQ(visible_fallback_text("a/b", "m", providers::CooldownReason::out_of_credit),
            "Cloud model a/b has run out of credit - answering with m.");
  EXPECT_EQ(visible_fallback_text("a/b", "m", providers::CooldownReason::rate_limited),
            "Cloud model a/b has used up its limit for now - answering with m.");
}

// The owner's stored providers called for real on the system clock; no cool-down is kept.
class StoredProviders final : public ProviderChainSource {
 public:
  StoredProviders(server::AppState& state, const Env& env)
      : state_(state), env_(env), runtime_(providers::provider_runtime(state, env)) {}
  std::pair<std::vector<providers::ModelProvider>, providers::ProviderFallbackMap> load() const override {
    return std::pair{providers::load_model_providers(*state_.database, nullptr, env_, 0),
                     providers::load_provider_fallbacks(*state_.database, nullptr)};
  }
  providers::ProviderCallResult call(const providers::ModelProvider& p, const std::string& model,
                                     const json& messages, bool stream) const override {
    providers::ProviderCallContext ctx =
        providers::provider_call_context(state_, *runtime_, env_, SystemClock::instance());
    return providers::await_provider_call(ctx, p, model, messages, nullptr, stream);
  }
  void clear_recorded_state(const std::string&) const override {}
  std::optional<providers::CooldownReason> recorded_state(const std::string&) const override {
    return std::nullopt;
  }

 private:
  server::AppState& state_;
  const Env& env_;
  std::shared_ptr<providers::ProviderRuntime> runtime_;
};

class ProviderChainTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db::get_or_create_user_id(*state->database, "owner").has_value()); }

  void store(const json& providers) { store_providers(*state->database, providers); }
  static json provider(const std::string& id, const std::string& type, const StubHttpServer& server) {
    return provider_row(id, id, type, server);
  }

  ProviderChainServices services() {
    ProviderChainServices s;
    s.providers = std::make_shared<StoredProviders>(*state, env);
    s.env = &env;
    return s;
  }

  std::optional<ServedBy> run(ProviderChainRequest request) {
    request.messages = json::array({{{"role", "user"}, {"content", "hi"}}});
    TurnEventSend send = [this](const nlohmann::ordered_json& e) -> asio::awaitable<bool> {
      events.push_back(json::parse(e.dump()));
      co_return true;
    };
    return sivo::testing::run_awaitable(run_provider_chain(request, services(), send, answer));
  }

  std::string tokens() const {
    std::string out;
    for (const json& e : events)
      if (e["type"] == "token") out += e["content"].get<std::string>();
    return out;
  }

  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db((dir.path() / "t.db").string()));
  MapEnv env;
  std::vector<json> events;
  TurnAnswer answer;
  log::Capture capture;
};

TEST_F(ProviderChainTest, StreamedOpenAiProviderServesTheTurn) {
  StubHttpServer acme([](const StubRequest&, StubConnection& c) {
    c.send_head(200, "text/event-stream");
    for (const char* piece : {"Cloud", " says", " hi"})
      c.send("data: " + json{{"choices", {{{"delta", {{"content", piece}}}}}}}.dump() + "\n\n");
    c.send("data: [DONE]\n\n");
  });
  store(json::array({provider("acme", "openai-compat", acme)}));
  ProviderChainRequest request;
  request.kind = ProviderChainKind::cloud_first;
  request.reference = "acme/m1";
  const std::optional<ServedBy> served = run(request);
  ASSERT_TRUE(served);
  EXPECT_FALSE(served->local_engine);
  EXPECT_EQ(tokens(), "Cloud says hi");
  EXPECT_EQ(answer.text, "Cloud says hi");
  EXPECT_EQ(answer.source, "cloud-first:openai-compat");
  EXPECT_EQ(answer.response_model, "acme/m1");
  EXPECT_TRUE(answer.first_text_ms.has_value());
  EXPECT_TRUE(capture.contains("[CloudFirst] served by acme (m1)"));
  EXPECT_EQ(json::parse(acme.requests()[0].body)["stream"], true);
}

// A stream that ends without answer text says what came instead: the reasoning it wrote, counted
// in characters, or nothing at all.
TEST_F(ProviderChainTest, AStreamThatEndsWithoutTextTellsWhetherItOnlyReasoned) {
  struct Case {
    const char* name;
    std::vector<json> deltas;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"reasoning only",
       {{{"reasoning_content", "Let me think"}}, {{"reasoning_content", " more"}}, {{"content", " "}}},
       "It wrote 17 characters of its own reasoning and then stopped without an answer."},
      {"blank reasoning", {{{"reasoning_content", "  "}}}, "It produced no text at all."},
      {"nothing", {}, "It produced no text at all."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubHttpServer thinker([&c](const StubRequest&, StubConnection& conn) {
      conn.send_head(200, "text/event-stream");
      for (const json& delta : c.deltas)
        conn.send("data: " + json{{"choices", {{{"delta", delta}}}}}.dump() + "\n\n");
      conn.send("data: [DONE]\n\n");
    });
    store(json::array({provider("thinker", "openai-compat", thinker)}));
    answer = TurnAnswer{};
    ProviderChainRequest request;
    request.kind = ProviderChainKind::cloud_first;
    request.reference = "thinker/m1";
    EXPECT_FALSE(run(request));
    EXPECT_FALSE(answer.answered);
    ASSERT_EQ(answer.failure.kind, FailureKind::empty_generation);
    EXPECT_EQ(answer.failure.label, "thinker/m1");
    EXPECT_EQ(answer.failure.detail, c.detail);
  }
}

TEST_F(ProviderChainTest, GoogleProviderIsAskedWholeAndALlamaServerProviderIsALocalEngine) {
  StubHttpServer google([](const StubRequest&, StubConnection& c) {
    c.send_response(200, "application/json",
                    json{{"candidates", {{{"content", {{"parts", {{{"text", "Whole answer"}}}}}}}}}}.dump());
  });
  store(json::array({provider("gem", "google", google)}));
  ProviderChainRequest request;
  request.reference = "gem/m1";
  const std::optional<ServedBy> served = run(request);
  ASSERT_TRUE(served) << capture.contains("[Providers]");
  EXPECT_EQ(answer.source, "provider-nonstream:google");
  EXPECT_EQ(tokens(), "Whole answer");
  EXPECT_FALSE(served->local_engine);

  StubHttpServer lane([](const StubRequest&, StubConnection& c) {
    c.send_head(200, "text/event-stream");
    c.send("data: " + json{{"choices", {{{"delta", {{"content", "local"}}}}}}}.dump() + "\n\n");
    c.send("data: [DONE]\n\n");
  });
  // The node's own llama-server entry (an OpenAI-compatible type) is a local engine.
  store(json::array({provider("llama-server", "openai-compat", lane)}));
  TurnAnswer fresh;
  answer = fresh;
  request.reference = "llama-server/m1";
  const std::optional<ServedBy> local = run(request);
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->local_engine);
}

TEST_F(ProviderChainTest, KeepAliveOnlyStreamIsStoodDownAndAnUnconfiguredIdIsSkipped) {
  StubHttpServer idle([](const StubRequest&, StubConnection& c) {
    c.send_head(200, "text/event-stream");
    for (int i = 0; i < 30; ++i) {
      if (!c.send(": keep-alive\n\n")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  store(json::array({provider("idle", "openai-compat", idle)}));
  ProviderChainRequest request;
  request.kind = ProviderChainKind::cloud_first;
  request.reference = "idle/m1";
  request.first_content_limit = std::chrono::seconds(1);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(request));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(capture.contains("[FirstContent] idle/m1 sent bytes for"));
  EXPECT_TRUE(capture.contains("[CloudFirst] cloud chain exhausted; falling back to local"));
  EXPECT_FALSE(answer.answered);
  EXPECT_TRUE(tokens().empty());

  log::Capture second;
  request.reference = "ghost/m1";
  EXPECT_FALSE(run(request));
  EXPECT_TRUE(second.contains("[CloudFirst] cloud chain exhausted; falling back to local"));
  EXPECT_EQ(idle.request_count(), 1u);
}

}  // namespace
}  // namespace sivo::chat

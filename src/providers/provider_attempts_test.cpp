// Provider attempts of an operator call against loopback providers stored in a real database:
// the chain with fallbacks, the streamed Anthropic path and its plain fallback, reply shapes and
// the recorded failure texts.
#include "providers/provider_attempts.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"
#include "providers/testing/provider_fixtures.h"

namespace sivo::providers {
namespace {

using namespace testing;

class ProviderAttemptsTest : public db::testing::FreshDbTest {
 protected:
  void store_providers(const std::vector<ModelProvider>& list, std::string_view fallbacks = "") {
    ASSERT_TRUE(
        db::upsert_setting(*db_, nullptr, 1, kModelProvidersSetting, dump_provider_list(list)).has_value());
    if (!fallbacks.empty()) {
      ASSERT_TRUE(db::upsert_setting(*db_, nullptr, 1, "provider_fallbacks", fallbacks).has_value());
    }
  }
  ProviderAttemptsOutcome run(std::string_view spec, const json& body) {
    ProviderCallContext ctx{http_, runtime_, env_, clock_, {}};
    return run_provider_attempts(ctx, *db_, nullptr, spec, body);
  }
  log::Capture capture_;
  ManualClock clock_;
  HttpClient http_{clock_};
  ProviderRuntime runtime_{2};
  MapEnv env_;
  json body_ = {{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
};

TEST_F(ProviderAttemptsTest, DisabledProviderSendsNothingAndRecordsNothing) {
  StubHttpServer server(
      [](const StubRequest&, StubConnection& c) { c.send_response(200, "application/json", "{}"); });
  store_providers({{"acme", "A", server.url(), "k", "openai-compat", false, {}}});
  auto out = run("acme/m", body_);
  EXPECT_FALSE(out.reply.has_value());
  EXPECT_EQ(out.last_error, "");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ProviderAttemptsTest, UnreadableAnswerMovesToTheNextFallback) {
  StubHttpServer bad(
      [](const StubRequest&, StubConnection& c) { c.send_response(200, "text/html", "<html>"); });
  StubHttpServer good([](const StubRequest&, StubConnection& c) {
    c.send_response(200, "application/json", R"({"choices":[{"message":{"content":"fine"}}]})");
  });
  store_providers({{"bad", "B", bad.url(), "", "openai-compat", true, {}},
                   {"good", "G", good.url(), "", "openai-compat", true, {}}},
                  R"({"bad":["good/m2"]})");
  auto out = run("bad/m1", body_);
  ASSERT_TRUE(out.reply.has_value());
  EXPECT_EQ(*out.reply,
            (json{{"message", {{"role", "assistant"}, {"content", "fine"}}}, {"model", "good/m2"}}));
  EXPECT_TRUE(out.last_error.starts_with("Provider bad returned 200 but response JSON could not be parsed ("))
      << out.last_error;
  EXPECT_TRUE(capture_.contains("[OperatorProviderError] Provider bad returned 200"));
}

TEST_F(ProviderAttemptsTest, AnthropicStreamsFirstThenFallsBackToAPlainCall) {
  std::atomic<int> calls{0};
  StubHttpServer server([&](const StubRequest& req, StubConnection& c) {
    if (json::parse(req.body)["stream"] == true) {
      ++calls;
      c.send_response(400, "application/json", "no streaming today");
    } else {
      c.send_response(
          200, "application/json",
          R"({"content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"A"},)"
          R"({"type":"tool_use","name":"x","input":{}},{"type":"text","text":"B"}],"stop_reason":"end_turn"})");
    }
  });
  store_providers({{"anth", "A", server.url(), "k", "anthropic", true, {}}});
  json body = body_;
  body["tools"] = json::array({{{"type", "function"}, {"function", {{"name", "x"}}}}});
  auto out = run("anth/claude", body);
  ASSERT_TRUE(out.reply.has_value()) << out.last_error;
  EXPECT_EQ(calls.load(), 1);
  // The call reads as the local lanes' replies do: in the text, and as the OpenAI form's calls.
  EXPECT_EQ((*out.reply)["message"]["content"], "A\n<tool_call>{\"args\":{},\"name\":\"x\"}</tool_call>\nB");
  EXPECT_EQ(
      (*out.reply)["message"]["tool_calls"],
      json::array({{{"id", ""}, {"type", "function"}, {"function", {{"name", "x"}, {"arguments", "{}"}}}}}));
  EXPECT_EQ((*out.reply)["message"]["content_blocks"].size(), 4u);
  EXPECT_EQ((*out.reply)["stop_reason"], "end_turn");
  EXPECT_EQ((*out.reply)["model"], "anth/claude");
  EXPECT_TRUE(
      capture_.contains("[OperatorProviderError] Provider anth streaming returned 400: no streaming today; "
                        "falling back to non-streaming provider call"));
  auto sent = json::parse(server.requests().back().body);
  EXPECT_EQ(sent["tools"][0]["name"], "x");

  env_.set("SIVO_ANTHROPIC_STREAM", "off");
  calls = 0;
  ASSERT_TRUE(run("anth/claude", body).reply.has_value());
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ProviderAttemptsTest, ReplyShapesAndEmptyAnswers) {
  struct Case {
    const char* type;
    std::string answer;
    std::optional<std::string> content;
    std::string error_start;
  };
  const Case cases[] = {
      {"ollama",
       R"({"message":{"content":"","tool_calls":[{"function":{"name":"read_file","arguments":"{\"path\": \"x\"}"}}]}})",
       "<tool_call>{\"args\":{\"path\":\"x\"},\"name\":\"read_file\"}</tool_call>", ""},
      {"anthropic", R"({"content":[]})", std::nullopt, "Provider p returned 200 with no assistant content: "},
      {"google", R"({"candidates":[{"content":{"parts":[{"text":"g"}]}}]})", "g", ""},
      {"openai-compat", R"({"choices":[{"message":{"content":"  "}}]})", std::nullopt,
       "Provider p returned 200 with no assistant content: "},
  };
  env_.set("SIVO_ANTHROPIC_STREAM", "off");
  for (const auto& c : cases) {
    StubHttpServer server([&](const StubRequest&, StubConnection& conn) {
      conn.send_response(200, "application/json", c.answer);
    });
    store_providers({{"p", "P", server.url(), "", c.type, true, {}}});
    auto out = run("p/m", body_);
    if (c.content) {
      ASSERT_TRUE(out.reply.has_value()) << c.type << ": " << out.last_error;
      EXPECT_EQ((*out.reply)["message"]["content"], *c.content) << c.type;
    } else {
      EXPECT_FALSE(out.reply.has_value()) << c.type;
      EXPECT_TRUE(out.last_error.starts_with(c.error_start)) << out.last_error;
    }
  }
}

}  // namespace
}  // namespace sivo::providers

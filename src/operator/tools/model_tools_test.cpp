// The model and provider tools against a scripted stand-in of the node's own routes (shapes the
// real routes never answer: errors, wrong types, 40 models, a failing role), and the operator
// bearer the node gives them.
#include "operator/tools/model_tools.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/testing/stub_http_server.h"
#include "db/testing/db_fixtures.h"
#include "operator/model/operator_bearer.h"
#include "server/auth/access_token.h"
#include "server/auth/token_checks.h"
#include "server/auth/token_version.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

struct ModelToolsRoutes {
  std::mutex mutex;
  std::map<std::string, std::pair<int, std::string>> answers;  // "METHOD target" -> (status, body)
  std::vector<sivo::testing::StubRequest> seen;
  sivo::testing::StubHttpServer server{
      [this](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
        std::pair<int, std::string> answer{404, "no route"};
        {
          std::lock_guard lock(mutex);
          seen.push_back(r);
          const auto it = answers.find(r.method + " " + r.target);
          if (it != answers.end()) answer = it->second;
        }
        c.send_response(answer.first, "application/json", answer.second);
      }};
};

struct ModelToolsFixture : ::testing::Test {
  ModelToolsRoutes routes;
  HttpClient http;
  LocalApi api{http, routes.server.port(), "Bearer tok"};
  std::vector<providers::ModelProvider> known = {{"openai", "OpenAI", "", "", "openai-compat", true, {}},
                                                 {"off", "Off", "", "", "openai-compat", false, {}}};
  void answer(const std::string& key, int status, std::string body) {
    std::lock_guard lock(routes.mutex);
    routes.answers[key] = {status, std::move(body)};
  }
  std::string run(const std::string& tool, json args = json::object()) {
    return run_model_tool(api, tool, args, known);
  }
};

TEST_F(ModelToolsFixture, ReadingToolsReduceTheAnswers) {
  json store = json::array();
  for (int i = 0; i < 40; ++i) store.push_back({{"id", "m" + std::to_string(i)}, {"downloads", i}});
  answer("GET /api/models/store?q=qwen%20coder&limit=12", 200, json{{"models", store}}.dump());
  const json found = json::parse(run("model_search", {{"query", "qwen coder"}}));
  ASSERT_EQ(found["models"].size(), 12u);
  EXPECT_EQ(found["models"][0], json({{"id", "m0"},
                                      {"name", nullptr},
                                      {"size_hint", nullptr},
                                      {"estimated_gb", nullptr},
                                      {"fits_gpu", nullptr}}));
  {
    std::lock_guard lock(routes.mutex);
    EXPECT_EQ(routes.seen.back().header("authorization"), "Bearer tok");
  }

  answer("GET /api/models/installed", 200, "plain text");
  EXPECT_EQ(json::parse(run("model_list")),
            json({{"models", json::array()}, {"active_model", nullptr}, {"served_models", nullptr}}));
  answer("GET /api/providers", 200, R"({"not": "an array"})");
  EXPECT_EQ(json::parse(run("provider_list")), json({{"providers", json::array()}}));
  answer("GET /api/providers", 200, R"([{"id": "a", "name": "A", "provider_type": "x", "enabled": true}])");
  EXPECT_EQ(json::parse(run("provider_list"))["providers"][0],
            json({{"id", "a"}, {"name", "A"}, {"type", "x"}, {"enabled", true}, {"has_key", false}}));

  answer("GET /api/providers/my%20id/models", 200, R"({"models": ["openai/gpt-4o", "claude-3", 7]})");
  EXPECT_EQ(json::parse(run("provider_models", {{"id", " my id "}, {"query", "GPT"}}))["models"],
            json({"openai/gpt-4o"}));
  EXPECT_EQ(json::parse(run("provider_models", {{"id", "my id"}}))["models"],
            json({"openai/gpt-4o", "claude-3"}));

  answer("GET /api/models/installed", 500, std::string(600, 'x'));
  EXPECT_EQ(run("model_list"), "Error listing models: HTTP 500: " + std::string(500, 'x'));
}

TEST_F(ModelToolsFixture, ChangingToolsAndTheirRefusals) {
  const std::pair<json, const char*> missing[] = {
      {json{{"api_key", "k"}}, "Error: id is required for provider_add"},
      {json{{"id", "x"}}, "Error: api_key is required for provider_add"},
      {json::object(), "Error: id is required for provider_add"},
  };
  for (const auto& [args, want] : missing) EXPECT_EQ(run("provider_add", args), want) << args.dump();

  answer("POST /api/providers", 200, "");
  EXPECT_EQ(run("provider_add", {{"id", " groq "}, {"api_key", "gsk-secret"}}),
            "provider_add: saved provider groq; has_key=true; api_key=****");
  {
    std::lock_guard lock(routes.mutex);
    EXPECT_EQ(json::parse(routes.seen.back().body), json({{"id", "groq"},
                                                          {"name", "groq"},
                                                          {"api_url", ""},
                                                          {"api_key", "gsk-secret"},
                                                          {"provider_type", "openai-compat"},
                                                          {"enabled", true}}));
  }
  // A blank "type" gives way to the older "provider_type"; a given "type" wins over it.
  for (const auto& [args, type] :
       {std::pair{json{{"type", " "}, {"provider_type", " anthropic "}}, "anthropic"},
        std::pair{json{{"type", "google"}, {"provider_type", "ollama"}}, "google"}}) {
    json call = args;
    call["id"] = "p";
    call["api_key"] = "k";
    run("provider_add", call);
    std::lock_guard lock(routes.mutex);
    EXPECT_EQ(json::parse(routes.seen.back().body)["provider_type"], type) << args.dump();
  }
  answer("POST /api/providers", 409, "exists");
  EXPECT_EQ(run("provider_add", {{"id", "groq"}, {"api_key", "k"}}),
            "Error adding provider groq: HTTP 409: exists");
  answer("DELETE /api/providers/groq", 200, R"({"error": 3})");
  EXPECT_EQ(run("provider_remove", {{"id", "groq"}}), "Error removing provider groq: unknown error");
  answer("POST /api/providers/groq/test", 200, R"({"status": 200})");
  EXPECT_EQ(json::parse(run("provider_test", {{"id", "groq"}})),
            json({{"id", "groq"}, {"ok", false}, {"status", 200}, {"model", nullptr}, {"error", nullptr}}));

  // Both roles are asked in order; a failing chat role does not stop the operator role.
  answer("POST /api/models/switch", 503, "busy");
  EXPECT_EQ(run("model_switch", {{"model", "tiny"}, {"target", "Both "}}),
            "model_switch result:\nchat: HTTP 503: busy\noperator: HTTP 503: busy");
  {
    std::lock_guard lock(routes.mutex);
    const size_t n = routes.seen.size();
    EXPECT_FALSE(json::parse(routes.seen[n - 2].body).contains("role"));
    EXPECT_EQ(json::parse(routes.seen[n - 1].body)["role"], "operator");
  }
  answer("POST /api/models/switch", 200, R"({"switched": false, "reason": "x"})");
  EXPECT_EQ(run("model_switch", {{"model", "tiny"}}), R"(model_switch result:
chat: {"reason":"x","switched":false})");

  const size_t before = routes.seen.size();
  const std::pair<json, const char*> refused[] = {
      {json{{"model", "/gpt"}}, "Error: external model refs must be provider/model"},
      {json{{"model", "openai/"}}, "Error: external model refs must be provider/model"},
      {json{{"model", "off/m"}},
       "Error: provider 'off' is not configured/enabled; add it with provider_add first"},
      {json{{"model", "tiny"}, {"target", "everything"}}, "Error: target must be chat, operator, or both"},
      {json::object(), "Error: model is required for model_switch"},
  };
  for (const auto& [args, want] : refused) EXPECT_EQ(run("model_switch", args), want) << args.dump();
  EXPECT_EQ(routes.seen.size(), before) << "refusals send nothing";
  EXPECT_EQ(check_external_model_ref(known, " openai/gpt-4o ").value(), "openai");
  EXPECT_EQ(check_external_model_ref(known, "qwen3:8b").value(), "");
}

TEST(OperatorBearer, NamesTheRunsAccount) {
  db::testing::TwoAccountDb accounts;
  const std::string secret(32, 's');
  const int64_t now = 2'000'000'000;
  for (const auto* who : {&accounts.owner, &accounts.other}) {
    const std::string header = operator_bearer_header(*accounts.db, secret, who->account_id, now);
    ASSERT_TRUE(header.starts_with("Bearer ")) << header;
    const auto subject = server::auth::verify_access_token(*accounts.db, secret, header.substr(7), now + 1);
    ASSERT_TRUE(subject);
    EXPECT_EQ(*subject, who == &accounts.owner ? "owner" : "other");
  }
  EXPECT_EQ(operator_bearer_header(*accounts.db, secret, 999, now), "");
  EXPECT_EQ(operator_bearer_header(*accounts.db, "", accounts.owner.account_id, now), "");
}

// The operator's bearer is an ordinary app token: 400 days, the current token version, no grant,
// and signing every device out refuses the tokens issued before while new ones carry the new version.
TEST(OperatorBearer, IsAnAppTokenOfTheCurrentVersion) {
  db::testing::TwoAccountDb accounts;
  const std::string secret(32, 's');
  const int64_t now = 2'000'000'000;
  const std::string before = operator_bearer_header(*accounts.db, secret, accounts.owner.account_id, now).substr(7);
  const auto claims = server::auth::decode_access_token(before, secret, now);
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["exp"], now + 34'560'000);
  EXPECT_EQ((*claims)["tv"], server::auth::current_token_version(*accounts.db));
  EXPECT_FALSE(claims->contains("gid"));
  EXPECT_FALSE(claims->contains("aud_use"));
  EXPECT_TRUE(server::auth::verify_access_token(*accounts.db, secret, before, now + 34'559'999));
  EXPECT_FALSE(server::auth::verify_access_token(*accounts.db, secret, before,
                                                 now + 34'560'000 + server::auth::kExpiryLeewaySeconds + 1));

  server::auth::bump_token_version(*accounts.db);
  EXPECT_FALSE(server::auth::verify_access_token(*accounts.db, secret, before, now + 1));
  const std::string after = operator_bearer_header(*accounts.db, secret, accounts.owner.account_id, now).substr(7);
  EXPECT_EQ((*server::auth::decode_access_token(after, secret, now))["tv"],
            server::auth::current_token_version(*accounts.db));
  EXPECT_TRUE(server::auth::verify_access_token(*accounts.db, secret, after, now + 1));
}

}  // namespace
}  // namespace sivo::operator_

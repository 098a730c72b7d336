// The provider test route making its real call: saved providers answered by a loopback stand-in
// that speaks the provider's wire format, over the route served on a real socket.
#include "core/testing/closed_port.h"
#include "api/providers/provider_test_call.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/family_deps.h"
#include "api/providers/provider_routes.h"
#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "http/blocking_pool.h"
#include "http/http_server.h"
#include "http/listen_socket.h"
#include "http/loopback_client.h"
#include "lanes/lane_runtime_state.h"
#include "providers/app_provider_runtime.h"
#include "providers/testing/provider_key_check.h"
#include "server/app_state.h"
#include "server/auth/access_token.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::providers {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

constexpr std::string_view kKey = "sk-test-KEEPSECRET-0123456789";
constexpr std::string_view kTestCallSigningSecret = "provider-test-signing-secret-0123";
constexpr std::string_view kTestCallLocalKey = "provider-test-local-key";

class ProviderTestRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::Database::open(dir_.file("sivora.db"));
    ASSERT_TRUE(db.has_value()) << db.error().message;
    server::AppStateInit init;
    init.device_id = "dev";
    init.database = *db;
    init.lanes =
        std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = 18080, .operator_lane = 0});
    init.jwt_secret = std::string(kTestCallSigningSecret);
    init.local_key = std::string(kTestCallLocalKey);
    state_ = std::make_shared<server::AppState>(std::move(init));
    // Retry delays pass on the manual clock at once.
    state_->http_client = std::make_shared<HttpClient>(clock_);
    state_->blocking_pool.store(&pool_);

    server::Router router;
    server::add_routes(router, provider_routes(std::make_shared<const ProvidersDeps>(
                                   providers_deps(*state_, provider_test_call(*state_, env_, clock_)))));
    // Served behind the request layers, as the node serves it: a row's access rule is enforced there.
    server_ = std::make_unique<server::testing::TestServer>(std::move(router), state_);
    port_ = server_->port();
  }
  void TearDown() override { server_.reset(); }

  // A request of the owner's own machine (the local key) unless other headers are given.
  json send(std::string method, std::string target, std::optional<json> body = std::nullopt,
            std::optional<http::Headers> headers = std::nullopt, int status = 200) {
    if (!headers) {
      headers.emplace();
      headers->add("x-sivo-local-key", std::string(kTestCallLocalKey));
    }
    http::LoopbackRequest request{std::move(method), std::move(target), std::move(*headers), ""};
    if (body) {
      request.headers.add("Content-Type", "application/json");
      request.body = body->dump();
    }
    auto r = http::loopback_request(port_, request);
    EXPECT_TRUE(r.has_value());
    if (!r) return json();
    EXPECT_EQ(r->status, status) << r->body;
    answers_.push_back(r->body);
    return json::parse(r->body, nullptr, false);
  }

  void save(const json& record) { ASSERT_EQ(send("POST", "/api/providers", record)["ok"], true); }

  log::Capture capture_;
  sivo::testing::TempDir dir_;
  ManualClock clock_;
  MapEnv env_;
  std::shared_ptr<server::AppState> state_;
  http::BlockingPool pool_{"provider-test-pool", 1 << 20, 2, {}};
  std::unique_ptr<server::testing::TestServer> server_;
  uint16_t port_ = 0;
  std::vector<std::string> answers_;
};

TEST_F(ProviderTestRoute, EachKindAnswersThroughItsWireFormat) {
  struct Case {
    const char* type;
    const char* path;  // what the stand-in must be asked for
    json answer;
  };
  const Case cases[] = {
      {"openai-compat",
       "/v1/chat/completions",
       {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", "OK from openai"}}}}})}}},
      {"anthropic",
       "/v1/messages",
       {{"content", json::array({{{"type", "text"}, {"text", "OK from anthropic"}}})}}},
      {"ollama",
       "/api/chat",
       {{"message", {{"role", "assistant"}, {"content", "OK from ollama"}}}, {"done", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The stand-in checks the key as the service does (Ollama takes none).
    StubHttpServer standin([&](const StubRequest& r, StubConnection& conn) {
      if (std::string_view(c.type) != "ollama" &&
          !sivo::testing::provider_key_accepted(r, conn, c.type, kKey))
        return;
      conn.send_response(200, "application/json", c.answer.dump());
    });
    const std::string base = std::string(c.type) == "ollama" ? standin.url() : standin.url("/v1");
    save({{"id", "acme"},
          {"api_url", base},
          {"api_key", kKey},
          {"provider_type", c.type},
          {"models", {"m-1"}}});

    const json answer = send("POST", "/api/providers/acme/test");
    const std::string type = c.type;
    EXPECT_EQ(answer, (json{{"model", "m-1"},
                            {"ok", true},
                            {"response", "OK from " + type.substr(0, type.find('-'))},
                            {"status", 200}}));
    ASSERT_EQ(standin.request_count(), 1u);
    const StubRequest seen = standin.requests()[0];
    EXPECT_EQ(seen.target, c.path);
    const json body = json::parse(seen.body);
    EXPECT_EQ(body["model"], "m-1");
    EXPECT_EQ(body["messages"].back(), (json{{"role", "user"}, {"content", "Say OK"}}));
    // The key is sent opened (it is stored sealed) and never shown back.
    if (type == "openai-compat") {
      EXPECT_EQ(seen.header("authorization"), "Bearer " + std::string(kKey));
    }
    if (type == "anthropic") {
      EXPECT_EQ(seen.header("x-api-key"), kKey);
    }
  }
  for (const auto& a : answers_) EXPECT_EQ(a.find("KEEPSECRET"), std::string::npos) << a;
  for (const auto& line : capture_.lines()) EXPECT_EQ(line.text.find("KEEPSECRET"), std::string::npos);
  // The blocking call ran on the state's blocking pool, not on a thread of its own.
  EXPECT_GE(pool_.thread_count(), 1u);
}

TEST_F(ProviderTestRoute, DefaultModelsAndUnreadableAnswers) {
  StubHttpServer standin([](const StubRequest& r, StubConnection& conn) {
    if (r.target == "/broken/chat/completions") {
      conn.send_response(200, "application/json", "not json at all");
    } else {
      conn.send_response(401, "application/json", R"({"error": {"message": "bad key"}})");
    }
  });
  save({{"id", "broken"}, {"api_url", standin.url("/broken")}, {"provider_type", "openai-compat"}});
  save({{"id", "locked"}, {"api_url", standin.url("/locked")}, {"provider_type", "openai-compat"}});

  const json broken = send("POST", "/api/providers/broken/test");
  EXPECT_EQ(broken["ok"], false);
  EXPECT_EQ(broken["status"], 200);
  EXPECT_TRUE(broken["error"].get<std::string>().starts_with("Parse error: ")) << broken;

  // A refusal is an answer: its body stands in for the missing reply text.
  const json locked = send("POST", "/api/providers/locked/test");
  EXPECT_EQ(locked, (json{{"model", "gpt-4o-mini"},
                          {"ok", false},
                          {"response", R"({"error":{"message":"bad key"}})"},
                          {"status", 401}}));
  EXPECT_EQ(json::parse(standin.requests().at(1).body)["model"], "gpt-4o-mini");
}

TEST_F(ProviderTestRoute, OnlyTheOwnerMakesTheCall) {
  StubHttpServer standin([](const StubRequest&, StubConnection& conn) {
    conn.send_response(200, "application/json",
                       R"({"message":{"role":"assistant","content":"OK"},"done":true})");
  });
  save({{"id", "any"}, {"api_url", standin.url()}, {"provider_type", "ollama"}, {"models", {"m-1"}}});

  http::Headers member;
  member.add("Authorization",
             "Bearer " + server::auth::sign_access_token("kim", kTestCallSigningSecret, 0, std::nullopt, "",
                                                         state_->auth.now_seconds()));
  // Another account is told the row is the owner's; a caller without a credential is asked to
  // sign in, as at every row that needs one.
  const struct {
    const char* name;
    http::Headers headers;
    int status;
    json answer;
  } callers[] = {{"another account", member, 403,
                  json{{"error", "Only the owner of this device can do this."}, {"ok", false}}},
                 {"no credential", {}, 401,
                  json{{"error", "Authentication required. Use /auth/login first."}, {"ok", false}}}};
  for (const auto& c : callers)
    EXPECT_EQ(send("POST", "/api/providers/any/test", std::nullopt, c.headers, c.status), c.answer) << c.name;
  EXPECT_EQ(standin.request_count(), 0u) << "nothing was sent for a refused caller";
  EXPECT_EQ(send("POST", "/api/providers/any/test")["response"], "OK");
  EXPECT_EQ(standin.request_count(), 1u);
}

TEST_F(ProviderTestRoute, CallFailuresAreReportedWithTheirText) {
  save({{"id", "odd"}, {"api_url", "http://127.0.0.1:9"}, {"provider_type", "smoke-signals"}});
  EXPECT_EQ(send("POST", "/api/providers/odd/test"),
            (json{{"error", "Unknown provider type: smoke-signals"}, {"ok", false}}));

  // A closed port: the call runner's transport retries run out (on the manual clock) and the
  // route reports the call error.
  const sivo::testing::RefusingLoopbackPort gone;
  const uint16_t closed_port = gone.port();
  save({{"id", "down"},
        {"api_url", "http://127.0.0.1:" + std::to_string(closed_port)},
        {"provider_type", "ollama"}});
  const json down = send("POST", "/api/providers/down/test");
  EXPECT_EQ(down["ok"], false);
  const std::string error = down["error"];
  EXPECT_TRUE(error.starts_with("TRANSPORT down")) << error;
  EXPECT_NE(error.find("after 3/3 provider attempt(s)"), std::string::npos) << error;

  // The route shares the state's one runtime: the permits of the failed calls were all returned.
  auto runtime = sivo::providers::provider_runtime(*state_, env_);
  EXPECT_EQ(runtime->pool().available(), runtime->provider_concurrency_limit());
}

}  // namespace
}  // namespace sivo::api::providers

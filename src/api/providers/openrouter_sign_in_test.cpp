// The OpenRouter sign-in against a stand-in of OpenRouter that remembers the challenge its page
// was opened with and recomputes S256 from the verifier of the key exchange: the key lands sealed
// in the provider list; replayed, foreign or stale sign-ins and failed exchanges change nothing.
#include "api/providers/openrouter_sign_in.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "api/family_deps.h"
#include "api/providers/routes.h"
#include "core/html_text.h"
#include "core/testing/stub_http_server.h"
#include "db/settings_store.h"
#include "http/query_params.h"
#include "server/route_table.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::providers {
namespace {

using nlohmann::json;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

// OpenRouter as the sign-in meets it: GET /auth records the challenge and hands out a code; the
// key exchange answers a key only when SHA-256 of the verifier matches that code's challenge.
class OpenRouterStandIn {
 public:
  OpenRouterStandIn() : server_([this](const StubRequest& r, StubConnection& c) { serve(r, c); }) {
    ::setenv("SIVO_OPENROUTER_ORIGIN", server_.url("").c_str(), 1);
  }
  ~OpenRouterStandIn() { ::unsetenv("SIVO_OPENROUTER_ORIGIN"); }

  // What the user's browser does: opens the page, signs in, is sent on to the callback with a code.
  std::string sign_in(const std::string& auth_url, std::string& callback_url) {
    const std::string target = auth_url.substr(server_.url("").size());
    const http::QueryParams q(target.substr(target.find('?') + 1));
    const std::string code = "code-" + std::to_string(++codes_);
    std::lock_guard lock(mutex_);
    challenges_[code] = q.get("code_challenge").value_or("");
    method_ok_ = q.get("code_challenge_method") == "S256";
    callback_url = q.get("callback_url").value_or("");
    return code;
  }
  std::vector<StubRequest> exchanges() const { return server_.requests(); }
  int answer_status = 200;
  std::string answer_body;  // replaces the key answer when set

 private:
  void serve(const StubRequest& r, StubConnection& c) {
    if (r.method != "POST" || r.target != "/api/v1/auth/keys")
      return (void)c.send_response(404, "text/plain", "");
    if (answer_status != 200 || !answer_body.empty())
      return (void)c.send_response(answer_status, "application/json", answer_body);
    const json body = json::parse(r.body);
    std::lock_guard lock(mutex_);
    const auto challenge = challenges_.find(body.value("code", ""));
    const bool matches = challenge != challenges_.end() && method_ok_ &&
                         body.value("code_challenge_method", "") == "S256" &&
                         pkce_s256_challenge(body.value("code_verifier", "")) == challenge->second;
    if (!matches)
      return (void)c.send_response(403, "application/json", R"({"error":"<invalid code_verifier>"})");
    challenges_.erase(challenge);
    c.send_response(200, "application/json", R"({"key":"sk-or-v1-from-sign-in"})");
  }

  StubHttpServer server_;
  std::mutex mutex_;
  std::map<std::string, std::string> challenges_;
  bool method_ok_ = false;
  int codes_ = 0;
};

struct SignInNode {
  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db((dir.path() / "sivora.db").string()));
  std::unique_ptr<server::testing::TestServer> server;

  SignInNode() {
    server::Router router;
    server::add_routes(router, routes(providers_deps(*state, {})));
    server = std::make_unique<server::testing::TestServer>(std::move(router), state);
    state->port = server->port();
  }
  std::string start() {
    const auto r = server->send("GET", "/api/providers/openrouter/oauth/start");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value("auth_url", "");
  }
  http::LoopbackResponse callback(const std::string& callback_url, const std::string& code) {
    const std::string prefix = "http://127.0.0.1:" + std::to_string(server->port());
    EXPECT_TRUE(callback_url.starts_with(prefix + "/api/providers/openrouter/oauth/callback?nonce="))
        << callback_url;
    return server->send("GET", callback_url.substr(prefix.size()) + "&code=" + code);
  }
  json stored_openrouter() {
    const auto list =
        json::parse(db::get_setting(*state->database, nullptr, 1, "model_providers").value_or("[]"));
    for (const auto& p : list)
      if (p.value("id", "") == "openrouter") return p;
    return nullptr;
  }
};

TEST(OpenRouterSignIn, KeyLandsSealedAndTheLinkWorksOnce) {
  OpenRouterStandIn openrouter;
  SignInNode node;
  const std::string auth_url = node.start();
  EXPECT_TRUE(auth_url.ends_with("&code_challenge_method=S256")) << auth_url;
  std::string callback_url;
  const std::string code = openrouter.sign_in(auth_url, callback_url);

  auto done = node.callback(callback_url, code);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.body.find("Connected to OpenRouter"), std::string::npos);
  EXPECT_EQ(done.headers.get("content-type").value_or(""), "text/html; charset=utf-8");
  const json stored = node.stored_openrouter();
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["enabled"], true);
  const std::string key_at_rest = stored.value("api_key", "");
  EXPECT_FALSE(key_at_rest.empty());
  EXPECT_EQ(key_at_rest.find("sk-or-v1-from-sign-in"), std::string::npos);  // sealed, never in clear
  EXPECT_EQ(db::get_setting(*node.state->database, nullptr, 1, "openrouter_oauth_verifier"), "");

  // The same link again: its nonce was used up.
  auto replay = node.callback(callback_url, code);
  EXPECT_EQ(replay.status, 403);
  EXPECT_EQ(openrouter.exchanges().size(), 1u);
}

TEST(OpenRouterSignIn, RefusalsAndFailuresChangeNothing) {
  OpenRouterStandIn openrouter;
  SignInNode node;
  const std::string first = node.start();
  const std::string second = node.start();
  std::string first_callback, second_callback;
  const std::string first_code = openrouter.sign_in(first, first_callback);
  const std::string second_code = openrouter.sign_in(second, second_callback);

  // A nonce no start handed out, and a missing code.
  auto foreign = node.server->send("GET", "/api/providers/openrouter/oauth/callback?nonce=feed&code=x");
  EXPECT_EQ(foreign.status, 403);
  auto no_code = node.callback(second_callback, "%20");
  EXPECT_EQ(no_code.status, 400);
  EXPECT_NE(no_code.body.find("Missing OpenRouter authorization code."), std::string::npos);
  EXPECT_TRUE(openrouter.exchanges().empty());

  // The first sign-in's verifier was replaced by the second start: OpenRouter's S256 check fails.
  auto stale = node.callback(first_callback, first_code);
  EXPECT_EQ(stale.status, 502);
  EXPECT_NE(
      stale.body.find("OpenRouter key exchange failed (403 Forbidden): {&quot;error&quot;:&quot;&lt;invalid "
                      "code_verifier&gt;&quot;}"),
      std::string::npos)
      << stale.body;
  EXPECT_TRUE(node.stored_openrouter().is_null() || node.stored_openrouter()["api_key"] == "");

  openrouter.answer_body = R"({"key":"   "})";
  auto blank = node.callback(second_callback, second_code);
  EXPECT_EQ(blank.status, 502);
  EXPECT_NE(blank.body.find("OpenRouter key exchange: no 'key' in response"), std::string::npos)
      << blank.body;
}

TEST(OpenRouterSignIn, PiecesOfTheFlow) {
  // SHA-256 then unpadded base64url; the value was computed apart with Python's hashlib.
  EXPECT_EQ(pkce_s256_challenge("dBjftJeZ4CVP-mJ0kqXjWAlNRxdBDyvO6tZmWqZuDNc"),
            "LwNcM3WhfEql2HZ6eXeRW6WlvHbzcZTE2Bb5panFqw4");
  EXPECT_EQ(html::escape_html_attribute("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d'");
  struct MapEnvForOrigin final : Env {
    std::optional<std::string> value;
    std::optional<std::string> read(std::string_view) const override { return value; }
  } env;
  const std::pair<std::optional<std::string>, std::string> origins[] = {
      {std::nullopt, "https://openrouter.ai"},
      {"https://or.example/", "https://or.example"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://or.example", "https://openrouter.ai"},
      {"https://user:pw@or.example", "https://openrouter.ai"},
  };
  for (const auto& [value, want] : origins) {
    env.value = value;
    EXPECT_EQ(openrouter_origin(env), want) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace sivo::api::providers

#include "api/providers/provider_routes.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/family_deps.h"
#include "api/providers/provider_fallback_routes.h"
#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "http/http_server.h"
#include "http/listen_socket.h"
#include "http/loopback_client.h"
#include "lanes/lane_runtime_state.h"
#include "providers/provider_key_vault.h"
#include "server/app_state.h"
#include "server/auth/access_token.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::providers {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// A router served as it stands (no layers), for the stand-in provider endpoints, on 127.0.0.1, port 0, by two threads.
class RouterServer {
 public:
  RouterServer(server::Router router, std::shared_ptr<server::AppState> state)
      : router_(std::make_shared<server::Router>(std::move(router))), state_(std::move(state)) {
    auto socket = http::bind_listen_socket("127.0.0.1", 0);
    if (!socket || !socket->set_non_blocking()) throw std::runtime_error("bind failed");
    port_ = socket->port();
    auto acceptor = http::take_over_listener(io_, std::move(*socket), "Failed to adopt pre-bound listener");
    if (!acceptor) throw std::runtime_error(acceptor.error().message);
    auto handler = std::make_shared<const http::Handler>(
        [r = router_, s = state_](http::Request& request) {
          return r->handle(request, *s, r->find(request.method, request.path).match);
        });
    asio::co_spawn(io_, http::serve_listener(std::move(*acceptor), handler), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~RouterServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  asio::io_context io_{2};
  std::shared_ptr<server::Router> router_;
  std::shared_ptr<server::AppState> state_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
};

constexpr std::string_view kSigningSecret = "provider-routes-signing-secret-0123";
constexpr std::string_view kLocalKey = "provider-routes-local-key";

// The owner's own machine: a direct local request with the local key.
http::Headers owner_headers() {
  http::Headers h;
  h.add("x-sivo-local-key", std::string(kLocalKey));
  return h;
}

// A loopback stand-in for provider listing endpoints: fixed answers per path, headers recorded.
class ListingStandIn {
 public:
  ListingStandIn() : state_(make_state(nullptr)), server_(build(), state_) {}
  uint16_t port() const { return server_.port(); }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  std::optional<std::string> header(std::string_view path, std::string_view name) {
    std::lock_guard lock(mutex_);
    for (const auto& [p, headers] : seen_) {
      if (p == path) {
        auto v = headers.get(name);
        return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
      }
    }
    return std::nullopt;
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [p, h] : seen_) out.push_back(p);
    return out;
  }

  static std::shared_ptr<server::AppState> make_state(std::shared_ptr<db::Database> db) {
    server::AppStateInit init;
    init.device_id = "dev";
    init.database = std::move(db);
    init.lanes =
        std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = 18080, .operator_lane = 0});
    init.jwt_secret = std::string(kSigningSecret);
    init.local_key = std::string(kLocalKey);
    return std::make_shared<server::AppState>(std::move(init));
  }

 private:
  server::Router build() {
    server::Router router;
    auto answer = [this](std::string body, int status = 200) {
      return
          [this, body, status](http::Request& request, server::AppState&) -> asio::awaitable<http::Response> {
            {
              std::lock_guard lock(mutex_);
              seen_.emplace_back(request.target, request.headers);
            }
            co_return http::Response::json(status, body);
          };
    };
    router.add(
        "/openai/models",
        server::MethodRouter().get(answer(R"({"data":[{"id":"gpt-3.5-turbo"},{"id":"GPT-4o"},{"id":7}]})")));
    router.add("/ollama/api/tags",
               server::MethodRouter().get(
                   answer(R"({"models":[{"name":"qwen3:8b"},{"name":"a:1"},{"name":"qwen3:8b"}]})")));
    router.add("/google/models",
               server::MethodRouter().get(
                   answer(R"({"models":[{"name":"models/gemini-2.5-pro"},{"name":"models/embed-1"}]})")));
    router.add("/anthropic/models",
               server::MethodRouter().get(answer(R"({"data":[{"id":"claude-9"}]})", 500)));
    router.add("/broken/models", server::MethodRouter().get(answer("not json")));
    return router;
  }

  std::mutex mutex_;
  std::vector<std::pair<std::string, http::Headers>> seen_;
  std::shared_ptr<server::AppState> state_;
  RouterServer server_;
};

constexpr std::string_view kSecret = "sk-proj-VERYSECRET0123456789abcdef";

// A body posted by the owner and the whole answer it gets.
struct PostCase {
  const char* label;
  json body;
  json answer;
};

class ProviderRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::Database::open(dir_.file("sivora.db"));
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = *db;
    state_ = ListingStandIn::make_state(db_);
    server::Router router;
    const auto deps =
        std::make_shared<const ProvidersDeps>(providers_deps(*state_, provider_test_call_seam()));
    server::add_routes(router, provider_routes(deps));
    server::add_routes(router, provider_fallback_routes(deps));
    server_ = std::make_unique<server::testing::TestServer>(std::move(router), state_);
  }

  // A request of the owner unless other headers are given.
  json send(std::string method, std::string target, std::optional<json> body = std::nullopt, int status = 200,
            http::Headers headers = owner_headers()) {
    http::LoopbackRequest request{std::move(method), std::move(target), std::move(headers), ""};
    if (body) {
      request.headers.add("Content-Type", "application/json");
      request.body = body->dump();
    }
    auto r = http::loopback_request(server_->port(), request);
    EXPECT_TRUE(r.has_value());
    if (!r) return json();
    EXPECT_EQ(r->status, status) << request.target << " " << r->body;
    answers_.push_back(r->body);
    return json::parse(r->body, nullptr, false).is_discarded() ? json(r->body) : json::parse(r->body);
  }

  void expect_post_answers(const std::string& target, const std::vector<PostCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(send("POST", target, c.body), c.answer) << c.label;
  }

  std::optional<std::string> stored(std::string_view key) { return db::get_setting(*db_, nullptr, 1, key); }

  // The secret must not show in any answer, log line or stored settings value.
  void expect_secret_nowhere(const log::Capture& capture) {
    for (const auto& a : answers_) EXPECT_EQ(a.find("VERYSECRET"), std::string::npos) << a;
    for (const auto& line : capture.lines())
      EXPECT_EQ(line.text.find("VERYSECRET"), std::string::npos) << line.text;
    EXPECT_EQ(stored("model_providers").value_or("").find("VERYSECRET"), std::string::npos);
  }

  sivo::testing::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<server::AppState> state_;
  // Served behind the request layers, as the node serves it: a row's access rule is enforced there.
  std::unique_ptr<server::testing::TestServer> server_;
  std::vector<std::string> answers_;
};

std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> ids;
  for (const auto& p : list) ids.push_back(p["id"]);
  return ids;
}

TEST_F(ProviderRoutes, FreshInstallListsTheFourLocalRuntimes) {
  const json list = send("GET", "/api/providers");
  ASSERT_EQ(ids_of(list), (std::vector<std::string>{"llama-server", "ollama", "vllm", "sglang"}));
  for (const auto& p : list) {
    EXPECT_EQ(p["is_core"], true);
    EXPECT_FALSE(p.contains("api_key"));
    EXPECT_EQ(p["api_key_display"], "");
  }
  EXPECT_EQ(list[2]["enabled"], false);
  EXPECT_EQ(list[2]["is_long_context_acceleration"], true);
  EXPECT_EQ(list[0]["is_long_context_acceleration"], false);
  EXPECT_EQ(list[0]["api_url"], "http://127.0.0.1:18080");
}

TEST_F(ProviderRoutes, SaveListAndDeleteKeepTheKeySecret) {
  log::Capture capture;
  EXPECT_EQ(send("POST", "/api/providers", json{{"id", "openai"}, {"api_key", kSecret}}),
            (json{{"id", "openai"}, {"ok", true}}));
  json list = send("GET", "/api/providers");
  ASSERT_EQ(list.size(), 5u);
  const json& openai = list[4];
  EXPECT_EQ(openai["name"], "OpenAI");
  EXPECT_EQ(openai["provider_type"], "openai-compat");
  EXPECT_EQ(openai["models"].size(), 4u);
  EXPECT_EQ(openai["has_api_key"], true);
  EXPECT_EQ(openai["api_key_display"], "sk-p****cdef");
  EXPECT_FALSE(openai.contains("api_key"));

  // Saving the id alone keeps the stored key and resets the rest to the table's values.
  send("POST", "/api/providers", json{{"id", "openai"}, {"name", "Mine"}, {"models", {"x"}}});
  send("POST", "/api/providers", json{{"id", "openai"}});
  list = send("GET", "/api/providers");
  EXPECT_EQ(list[4]["api_key_display"], "sk-p****cdef");
  EXPECT_EQ(list[4]["name"], "OpenAI");
  EXPECT_EQ(list[4]["models"].size(), 4u);

  // The stored value holds the key sealed; the vault of this data folder opens it.
  const std::string raw = stored("model_providers").value_or("");
  auto vault = sivo::providers::ProviderKeyVault::open(dir_.path());
  ASSERT_TRUE(vault.has_value());
  const json row = json::parse(raw)[4];
  EXPECT_TRUE(sivo::providers::ProviderKeyVault::is_sealed(row["api_key"].get<std::string>()));
  EXPECT_EQ(vault->unseal(row["api_key"].get<std::string>()).value(), kSecret);

  EXPECT_EQ(send("DELETE", "/api/providers/OPENAI"), (json{{"error", "provider not found"}}));
  EXPECT_EQ(send("DELETE", "/api/providers/vllm"),
            (json{{"error", "Built-in local runtimes can be disabled, but not removed."}}));
  EXPECT_EQ(send("DELETE", "/api/providers/openai"), (json{{"id", "openai"}, {"ok", true}}));
  EXPECT_EQ(ids_of(send("GET", "/api/providers")).size(), 4u);
  expect_secret_nowhere(capture);
}

TEST_F(ProviderRoutes, SaveRequestShapes) {
  const std::vector<PostCase> cases = {
      {"numeric id", json{{"id", 5}}, json{{"error", "id is required"}}},
      {"empty object", json::object(), json{{"error", "id is required"}}},
      {"not an object", json::array({1}), json{{"error", "id is required"}}},
      {"custom record",
       json{{"id", "acme"},
            {"provider_type", "weird"},
            {"enabled", "no"},
            {"models", json::array({"m", 1, "m", ""})}},
       json{{"id", "acme"}, {"ok", true}}},
      {"ollama ignores key and models", json{{"id", "ollama"}, {"api_key", "k-123456789"}, {"models", {"z"}}},
       json{{"id", "ollama"}, {"ok", true}}},
  };
  expect_post_answers("/api/providers", cases);
  const json list = send("GET", "/api/providers");
  ASSERT_EQ(ids_of(list), (std::vector<std::string>{"llama-server", "ollama", "vllm", "sglang", "acme"}));
  EXPECT_EQ(list[4]["name"], "acme");
  EXPECT_EQ(list[4]["provider_type"], "weird");
  EXPECT_EQ(list[4]["enabled"], true);
  EXPECT_EQ(list[4]["models"], json::array({"m", "m", ""}));
  EXPECT_EQ(list[1]["has_api_key"], false);
  EXPECT_EQ(list[1]["models"], json::array());
  EXPECT_EQ(list[1]["api_url"], "http://127.0.0.1:11434");

  // Bodies that are not JSON never reach the handler.
  http::LoopbackRequest text{"POST", "/api/providers", owner_headers(), "id=x"};
  text.headers.add("Content-Type", "text/plain");
  EXPECT_EQ(http::loopback_request(server_->port(), text)->status, 415);
  http::LoopbackRequest bad{"POST", "/api/providers", owner_headers(), "{nope"};
  bad.headers.add("Content-Type", "application/json");
  EXPECT_EQ(http::loopback_request(server_->port(), bad)->status, 400);
}

TEST_F(ProviderRoutes, AKeyFromAnotherInstallationListsMaskedWithoutFailing) {
  send("POST", "/api/providers", json{{"id", "anthropic"}, {"api_key", kSecret}});
  // Another installation's key file: the stored key no longer opens.
  std::ofstream(dir_.path() / sivo::providers::kProviderKeyFileName, std::ios::binary | std::ios::trunc)
      << std::string(32, 'k');
  log::Capture capture;
  const json list = send("GET", "/api/providers");
  EXPECT_EQ(list[4]["has_api_key"], true);
  EXPECT_EQ(list[4]["api_key_display"], "****");
  EXPECT_TRUE(capture.contains(log::Stream::err, "could not be opened"));
  // Saving another provider keeps the sealed key rather than losing it.
  send("POST", "/api/providers", json{{"id", "glm"}});
  EXPECT_NE(stored("model_providers").value_or("").find("enc:v1:"), std::string::npos);
  // A damaged key file refuses to store a new key instead of storing it in clear.
  std::ofstream(dir_.path() / sivo::providers::kProviderKeyFileName, std::ios::binary | std::ios::trunc)
      << "short";
  const json refused = send("POST", "/api/providers", json{{"id", "google"}, {"api_key", kSecret}});
  EXPECT_TRUE(refused.contains("error"));
  expect_secret_nowhere(capture);
}

TEST_F(ProviderRoutes, TestRouteLooksUpEnabledProvidersOnly) {
  send("POST", "/api/providers", json{{"id", "off"}, {"enabled", false}});
  EXPECT_EQ(send("POST", "/api/providers/off/test"), (json{{"error", "provider not found or disabled"}}));
  EXPECT_EQ(send("GET", "/api/providers/off/models"), (json{{"error", "provider not found or disabled"}}));
  const json seam = send("POST", "/api/providers/ollama/test");
  EXPECT_EQ(seam["ok"], false);
  EXPECT_TRUE(seam["error"].is_string());
}

TEST_F(ProviderRoutes, ModelListingsPerKindAgainstALoopbackStandIn) {
  ListingStandIn stand_in;
  log::Capture capture;
  send("POST", "/api/providers",
       json{{"id", "oa"},
            {"api_url", stand_in.url("/openai")},
            {"api_key", kSecret},
            {"models", {"gpt-4o", "gpt-5"}}});
  send("POST", "/api/providers",
       json{{"id", "ol"}, {"api_url", stand_in.url("/ollama")}, {"provider_type", "ollama"}});
  send("POST", "/api/providers",
       json{{"id", "gg"},
            {"api_url", stand_in.url("/google")},
            {"provider_type", "google"},
            {"api_key", kSecret},
            {"models", {"gemini-1.0"}}});
  send("POST", "/api/providers",
       json{{"id", "an"},
            {"api_url", stand_in.url("/anthropic/")},
            {"provider_type", "anthropic"},
            {"api_key", kSecret},
            {"models", {" Claude-X ", "claude-x"}}});
  send("POST", "/api/providers",
       json{{"id", "br"}, {"api_url", stand_in.url("/broken")}, {"models", {"kept"}}});
  send("POST", "/api/providers", json{{"id", "gone"}, {"api_url", "http://127.0.0.1:1"}, {"models", {"m1"}}});

  EXPECT_EQ(send("GET", "/api/providers/oa/models"),
            (json{{"models", {"gpt-5", "GPT-4o", "gpt-3.5-turbo"}}}));  // the listing's spelling wins
  EXPECT_EQ(stand_in.header("/openai/models", "authorization"), "Bearer " + std::string(kSecret));
  EXPECT_EQ(send("GET", "/api/providers/ol/models"), (json{{"models", {"qwen3:8b", "a:1", "qwen3:8b"}}}));
  EXPECT_EQ(send("GET", "/api/providers/gg/models"), (json{{"models", {"gemini-2.5-pro", "gemini-1.0"}}}));
  EXPECT_EQ(stand_in.header("/google/models", "x-goog-api-key"), std::string(kSecret));
  EXPECT_EQ(send("GET", "/api/providers/an/models"), (json{{"models", {"Claude-X"}}}));
  EXPECT_EQ(stand_in.header("/anthropic/models", "anthropic-version"), "2023-06-01");
  const json broken = send("GET", "/api/providers/br/models");
  EXPECT_EQ(broken["models"], json::array({"kept"}));
  EXPECT_TRUE(broken["error"].is_string());
  const json gone = send("GET", "/api/providers/gone/models");
  EXPECT_EQ(gone["models"], json::array({"m1"}));
  EXPECT_TRUE(gone["error"].is_string());
  // The key never rides in a URL.
  for (const auto& target : stand_in.targets())
    EXPECT_EQ(target.find("VERYSECRET"), std::string::npos) << target;
  expect_secret_nowhere(capture);
}

TEST_F(ProviderRoutes, FallbackMap) {
  const std::vector<PostCase> cases = {
      {"array", json::array({" a/x ", "b/y"}),
       json{{"fallbacks", {{"default", {"a/x", "b/y"}}}}, {"ok", true}}},
      {"padded capital key", json{{"  OpenAI ", " openai/gpt-b "}},
       json{{"fallbacks", {{"openai", {"openai/gpt-b"}}}}, {"ok", true}}},
      {"unusable values", json{{"a", json::array()}, {"b", "  "}, {"c", 5}},
       json{{"fallbacks", json::object()}, {"ok", true}}},
      {"unusable array", json::array({1, " "}), json{{"fallbacks", json::object()}, {"ok", true}}},
      {"same key twice: greater name wins", json{{"OpenAI", "x/1"}, {"openai", "y/2"}},
       json{{"fallbacks", {{"openai", {"y/2"}}}}, {"ok", true}}},
      {"string", json("a/b"), json{{"error", "expected an object or array of model refs"}}},
      {"number", json(3), json{{"error", "expected an object or array of model refs"}}},
      {"null", json(nullptr), json{{"error", "expected an object or array of model refs"}}},
  };
  expect_post_answers("/api/providers/fallbacks", cases);
  // The last accepted save was the same-key case; the refusals stored nothing.
  EXPECT_EQ(send("GET", "/api/providers/fallbacks"), (json{{"openai", {"y/2"}}}));

  // An empty saved map counts as absent: reading falls back to app_settings.
  ASSERT_TRUE(
      db::upsert_setting(*db_, nullptr, 1, "app_settings", R"({"provider_fallbacks": {"default": ["z/1"]}})")
          .has_value());
  send("POST", "/api/providers/fallbacks", json::object());
  EXPECT_EQ(send("GET", "/api/providers/fallbacks"), (json{{"default", {"z/1"}}}));
}

TEST_F(ProviderRoutes, OnlyTheOwnerWritesTheDeviceFallbackMap) {
  ASSERT_TRUE(db::upsert_setting(*db_, nullptr, 1, "username", "alex").has_value());
  const json owners = json{{"default", {"a/x"}}};
  EXPECT_EQ(send("POST", "/api/providers/fallbacks", owners)["ok"], true);

  http::Headers member;
  member.add("Authorization",
             "Bearer " + server::auth::sign_access_token("kim", kSigningSecret, 0, std::nullopt, "",
                                                         state_->auth.now_seconds()));
  http::Headers wrong_key;
  wrong_key.add("x-sivo-local-key", "not-the-key");
  // Another account is told the row is the owner's; a caller without a valid credential is
  // asked to sign in, as at every row that needs one.
  const json owner_only = {{"error", "Only the owner of this device can do this."}, {"ok", false}};
  const json sign_in = {{"error", "Authentication required. Use /auth/login first."}, {"ok", false}};
  const struct {
    const char* name;
    http::Headers headers;
    int status;
    const json& answer;
  } callers[] = {{"another account", member, 403, owner_only},
                 {"no credential", {}, 401, sign_in},
                 {"a wrong local key", wrong_key, 401, sign_in}};
  for (const auto& c : callers)
    EXPECT_EQ(send("POST", "/api/providers/fallbacks", json{{"default", {"b/y"}}}, c.status, c.headers), c.answer)
        << c.name;
  EXPECT_EQ(send("GET", "/api/providers/fallbacks", std::nullopt, 200, member), owners)
      << "every account reads the map its chats fall back along";
}

}  // namespace
}  // namespace sivo::api::providers

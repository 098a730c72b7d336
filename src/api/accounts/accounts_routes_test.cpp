#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "api/accounts/invite_routes.h"
#include "api/accounts/routes.h"
#include "api/chat/routes.h"
#include "api/family_deps.h"
#include "core/log.h"
#include "core/user_folders.h"
#include "core/testing/stub_http_server.h"
#include "db/settings_store.h"
#include "db/stores/account_removal.h"
#include "db/statement.h"
#include "db/stores/sub_accounts.h"
#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"
#include "server/auth/access_token.h"
#include "server/auth/testing/auth_fixtures.h"

namespace sivo::api::accounts {
namespace {

using server::auth::testing::AuthFixture;
using server::auth::testing::kTestLocalKey;
using server::testing::TestServer;

constexpr std::string_view kPassword = "correct horse 42";

// The account routes, and the conversation routes that show whose data an account reaches.
server::Router accounts_router(server::AppState& state) {
  server::Router router;
  server::add_routes(router, routes(accounts_deps(state)));
  server::add_routes(router, chat::routes(chat_deps(state)));
  return router;
}

class AccountsRoutesTest : public ::testing::Test {
 protected:
  AuthFixture f;
  // The owner's users row, which the node's start makes, so her conversations have an account.
  bool owner_row = db::get_or_create_user_id(f.db(), "owner").has_value();
  log::Capture capture;  // quiet; also lets tests look for leaked secrets
  TestServer server{accounts_router(*f.state), f.state};

  http::LoopbackResponse post(const std::string& path, const nlohmann::json& body,
                              http::Headers headers = {}) {
    headers.add("Content-Type", "application/json");
    return server.send("POST", path, std::move(headers), dump_json(body));
  }
  static http::Headers bearer(const std::string& token) {
    http::Headers h;
    h.add("Authorization", "Bearer " + token);
    return h;
  }
  static http::Headers keyed() {
    http::Headers h;
    h.add("x-sivo-local-key", std::string(kTestLocalKey));
    return h;
  }
  static nlohmann::json json(const http::LoopbackResponse& r) { return parse_json(r.body).value(); }
  std::optional<std::string> setting(std::string_view key) {
    return db::get_setting(f.db(), nullptr, 1, key);
  }
  std::string register_owner(const std::string& name = "alex") {
    auto r =
        post("/auth/register", {{"username", name}, {"password", kPassword}, {"email", "a@example.org"}});
    EXPECT_EQ(r.status, 201) << r.body;
    return json(r)["access_token"].get<std::string>();
  }
  // A further account registered on the owner's own machine: its token and id.
  std::pair<std::string, int64_t> register_further(const std::string& name) {
    auto r = post("/auth/register", {{"username", name}, {"password", kPassword}}, keyed());
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status != 201) return {"", 0};
    EXPECT_EQ(json(r)["user_id"], json(r)["id"]);
    return {json(r)["token"].get<std::string>(), json(r)["id"].get<int64_t>()};
  }
  int64_t create_conversation(const std::string& token, const std::string& title) {
    auto r = post("/api/conversations", {{"title", title}}, bearer(token));
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r).value("id", int64_t{0});
  }
  std::vector<std::string> conversation_titles(const std::string& token) {
    std::vector<std::string> titles;
    for (const auto& c : json(server.send("GET", "/api/conversations", bearer(token))))
      titles.push_back(c["title"]);
    return titles;
  }
  // The owner's conversation stays hers alone: the newcomer lists none and cannot open it, and
  // each token names its own account.
  void expect_accounts_apart(const std::string& owner, const std::string& newcomer, int64_t newcomer_id,
                             int64_t owners_conversation) {
    EXPECT_GT(newcomer_id, 1);
    EXPECT_TRUE(conversation_titles(newcomer).empty());
    EXPECT_EQ(
        server.send("GET", "/api/conversations/" + std::to_string(owners_conversation), bearer(newcomer))
            .status,
        404);
    EXPECT_EQ(json(server.send("GET", "/auth/me", bearer(newcomer)))["id"], newcomer_id);
    EXPECT_EQ(json(server.send("GET", "/auth/me", bearer(owner)))["id"], 1);
    EXPECT_EQ(conversation_titles(owner), std::vector<std::string>{"Trip to Lisbon"});
    EXPECT_EQ(
        server.send("GET", "/api/conversations/" + std::to_string(owners_conversation), bearer(owner)).status,
        200);
  }
};

TEST_F(AccountsRoutesTest, RegistrationRulesAndMessages) {
  struct Case {
    nlohmann::json body;
    int status;
    std::string detail;
  } cases[] = {
      {{{"username", "alex"}}, 400, "Username and password are required"},
      {{{"password", "x"}, {"username", 7}}, 400, "Username and password are required"},
      {{{"username", "al"}, {"password", kPassword}},
       400,
       "Username must be 3-20 characters: letters, numbers, or underscore."},
      {{{"username", "alex"}, {"password", "short"}}, 400, "Password must be at least 8 characters."},
      {{{"username", "alex"}, {"password", "PASSWORD1"}},
       400,
       "That password is too common \u2014 choose a stronger one."},
  };
  for (const auto& c : cases) {
    auto r = post("/auth/register", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(json(r)["detail"], c.detail) << c.body.dump();
  }
  EXPECT_FALSE(setting("username").has_value()) << "nothing stored by a refused registration";

  auto ok = post("/auth/register", {{"username", "alex"}, {"password", kPassword}});
  ASSERT_EQ(ok.status, 201);
  EXPECT_EQ(json(ok)["id"], 1);
  EXPECT_EQ(json(ok)["user_id"], 1);
  EXPECT_EQ(json(ok)["token"], json(ok)["access_token"]);
  EXPECT_EQ(setting("username").value_or(""), "alex");
  EXPECT_TRUE(setting("local_password_alex").value_or("").starts_with("$argon2id$"));
  EXPECT_FALSE(setting("local_password").has_value()) << "only the name 'owner' writes the owner key";

  // The device is owned now: a plain loopback request is not the owner.
  auto blocked = post("/auth/register", {{"username", "kim"}, {"password", kPassword}});
  EXPECT_EQ(blocked.status, 403);
  EXPECT_TRUE(
      json(blocked)["detail"].get<std::string>().starts_with("This Sivo device already belongs to someone."));
  EXPECT_TRUE(setting("security_events").value_or("").find("register_blocked") != std::string::npos);

  EXPECT_EQ(post("/auth/register", {{"username", "alex"}, {"password", kPassword}}, keyed()).status, 409);
  auto second = post("/auth/register", {{"username", "kim"}, {"password", kPassword}}, keyed());
  EXPECT_EQ(second.status, 201) << "the owner's own machine registers further accounts";
  EXPECT_EQ(setting("username").value_or(""), "alex") << "the owner stays the owner";
}

TEST_F(AccountsRoutesTest, AFurtherRegistrationNeverTakesTheOwnersPlace) {
  const std::string owner = register_owner();
  const int64_t trip = create_conversation(owner, "Trip to Lisbon");
  const auto [kim, kim_id] = register_further("kim");
  EXPECT_EQ(setting("username").value_or(""), "alex");
  expect_accounts_apart(owner, kim, kim_id, trip);
  create_conversation(kim, "Kim's own");
  EXPECT_EQ(conversation_titles(kim), std::vector<std::string>{"Kim's own"});
  EXPECT_EQ(conversation_titles(owner), std::vector<std::string>{"Trip to Lisbon"});

  // Names that already stand for the owner are not free for a newcomer in any letter case.
  for (const char* taken : {"ALEX", "Alex", "owner", "Owner"}) {
    auto r = post("/auth/register", {{"username", taken}, {"password", kPassword}}, keyed());
    EXPECT_EQ(r.status, 409) << taken;
  }
  const auto [lee, lee_id] = register_further("lee");
  EXPECT_NE(lee_id, kim_id);
  expect_accounts_apart(owner, lee, lee_id, trip);
}

TEST_F(AccountsRoutesTest, AnOwnerKnownOnlyByTheOwnerPasswordKeepsHerPlace) {
  // A device set up before it had an account name: the owner password alone, and the owner's
  // tokens name "owner".
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 1, "local_password", "$argon2id$v=19$stored").has_value());
  const std::string owner = json(server.send("GET", "/auth/auto", keyed()))["access_token"];
  const int64_t trip = create_conversation(owner, "Trip to Lisbon");
  const auto [kim, kim_id] = register_further("kim");
  EXPECT_EQ(setting("username").value_or(""), "owner");
  expect_accounts_apart(owner, kim, kim_id, trip);
}

TEST_F(AccountsRoutesTest, AnAccountImportedAtSignInNeverTakesTheOwnersPlace) {
  // The account service stand-in confirms every name with its one password, as the real service
  // would confirm an account it holds.
  constexpr std::string_view kServicePassword = "confirmed elsewhere 1";
  sivo::testing::StubHttpServer service([&](const sivo::testing::StubRequest& request,
                                            sivo::testing::StubConnection& c) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    const bool known =
        request.target == "/auth/login" && body.is_object() && body.value("password", "") == kServicePassword;
    c.send_response(known ? 200 : 401, "application/json", known ? "{}" : R"({"error":"no"})");
  });
  MapEnv env;
  env.set("SIVO_ACCOUNT_AUTH_URL", service.url());
  f.state->auth.env = &env;

  const std::string owner = register_owner();
  const int64_t trip = create_conversation(owner, "Trip to Lisbon");
  auto sam = post("/auth/login", {{"username", "sam"}, {"password", kServicePassword}});
  ASSERT_EQ(sam.status, 200) << sam.body;
  EXPECT_EQ(json(sam)["imported_from_account"], true);
  EXPECT_EQ(setting("username").value_or(""), "alex");
  const std::string sam_token = json(sam)["token"];
  expect_accounts_apart(owner, sam_token, json(server.send("GET", "/auth/me", bearer(sam_token)))["id"],
                        trip);

  // The owner's name in another letter case is never confirmed from outside.
  const size_t asked = service.request_count();
  for (const char* taken : {"ALEX", "Owner"}) {
    auto r = post("/auth/login", {{"username", taken}, {"password", kServicePassword}});
    EXPECT_EQ(r.status, 401) << taken;
    EXPECT_EQ(json(r)["detail"], "Invalid username or password") << taken;
  }
  EXPECT_EQ(service.request_count(), asked);
  // A refusal of the account service is logged with its status line and its body.
  auto refused = post("/auth/login", {{"username", "kai"}, {"password", "not the service's one"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(capture.contains(service.url() + "/auth/login: HTTP 401 Unauthorized: {\"error\":\"no\"}"))
      << "the import's reason names the status with its phrase";
  f.state->auth.env = &ProcessEnv::instance();
}

TEST_F(AccountsRoutesTest, ADiscoverySignInCountsOnlyWithTwoHundredAndAToken) {
  // The discovery stand-in answers each password with the reply its case scripts.
  struct Case {
    std::string password;
    int status;
    std::string reply;
    bool signs_in;
  } cases[] = {
      {"wrong password 01", 401, R"({"detail":"Invalid credentials"})", false},
      {"error member 0002", 200, R"({"error":"no such account"})", false},
      {"server fault 0003", 500, R"({"token":"leaked"})", false},
      {"no token here 004", 200, R"({"ok":true})", false},
      {"blank token 00005", 200, R"({"token":"  "})", false},
      {"an array reply 06", 200, R"([1,2])", false},
      {"right password 07", 200, R"({"token":"disc-tok","devices":[]})", true},
  };
  sivo::testing::StubHttpServer finder(
      [&](const sivo::testing::StubRequest& request, sivo::testing::StubConnection& c) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        const std::string password = body.is_object() ? body.value("password", "") : "";
        for (const auto& k : cases) {
          if (request.target == "/login" && k.password == password) {
            c.send_response(k.status, "application/json", k.reply);
            return;
          }
        }
        c.send_response(404, "text/plain", "no");
      });
  // The sign-in's discovery sync runs on the blocking pool after the request was answered and reads
  // the node's environment there: the environment outlives the test body as the process's does.
  static MapEnv env;
  env.set("SIVO_DISCOVERY_URL", finder.url());
  f.state->auth.env = &env;
  register_owner();

  int n = 0;
  for (const auto& k : cases) {
    const std::string name = "imp" + std::to_string(++n);
    // From the owner's machine, so the sign-in limiter does not step in between the cases.
    auto r = post("/auth/login", {{"username", name}, {"password", k.password}}, keyed());
    EXPECT_EQ(r.status, k.signs_in ? 200 : 401) << k.reply << " " << r.body;
    EXPECT_EQ(db::get_setting(f.db(), nullptr, 1, "local_password_" + name).has_value(), k.signs_in)
        << k.reply;
    if (!k.signs_in) continue;
    // On an owned device the import is an account of its own: the owner's name stays, and the
    // discovery token is kept for the imported account, never for the owner.
    EXPECT_EQ(setting("username").value_or(""), "alex");
    const int64_t id = json(server.send("GET", "/auth/me", bearer(json(r)["token"])))["id"];
    EXPECT_GT(id, 1);
    EXPECT_EQ(db::get_setting(f.db(), nullptr, id, "discovery_token").value_or(""), "disc-tok");
    EXPECT_FALSE(db::get_setting(f.db(), nullptr, 1, "discovery_token").has_value());
  }
  f.state->auth.env = &ProcessEnv::instance();
}

TEST_F(AccountsRoutesTest, AnImportNamesTheOwnerOnlyOnAnUnownedDeviceFromTheOwnersMachine) {
  sivo::testing::StubHttpServer finder(
      [&](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
        c.send_response(200, "application/json", R"({"token":"disc-tok"})");
      });
  // The sign-in's discovery sync runs on the blocking pool after the request was answered and reads
  // the node's environment there: the environment outlives the test body as the process's does.
  static MapEnv env;
  env.set("SIVO_DISCOVERY_URL", finder.url());
  f.state->auth.env = &env;
  // From elsewhere: the account is imported, the device stays without an owner's name.
  ASSERT_EQ(post("/auth/login", {{"username", "remote"}, {"password", kPassword}}).status, 200);
  EXPECT_FALSE(setting("username").has_value());
  // From the owner's own machine: the imported account becomes the device's account.
  ASSERT_EQ(post("/auth/login", {{"username", "mine"}, {"password", kPassword}}, keyed()).status, 200);
  EXPECT_EQ(setting("username").value_or(""), "mine");
  f.state->auth.env = &ProcessEnv::instance();
}

// The import keeps the devices the discovery service lists for the account (this device left out)
// at once: the finder answers only the import's own sign-in, so the sync that follows stores none.
TEST_F(AccountsRoutesTest, AnImportStoresTheAccountsListedDevices) {
  std::atomic<int> logins = 0;
  sivo::testing::StubHttpServer finder(
      [&](const sivo::testing::StubRequest& request, sivo::testing::StubConnection& c) {
        if (request.target == "/login" && logins++ == 0) {
          c.send_response(200, "application/json",
                          R"({"token":"disc-tok","devices":[)"
                          R"({"device_id":"dev-9","device_name":"Laptop","endpoint":"http://10.0.0.7:18000"},)"
                          R"({"device_id":"dev-1","device_name":"Test Box","endpoint":"http://10.0.0.8:18000"}]})");
          return;
        }
        c.send_response(401, "application/json", R"({"error":"no"})");
      });
  static MapEnv env;
  env.set("SIVO_DISCOVERY_URL", finder.url());
  f.state->auth.env = &env;
  ASSERT_EQ(post("/auth/login", {{"username", "mine"}, {"password", kPassword}}, keyed()).status, 200);
  std::vector<std::string> ids;
  for (const auto& peer : f.state->mesh_peers->peers()) ids.push_back(peer.device_id);
  EXPECT_EQ(ids, std::vector<std::string>{"dev-9"});
  f.state->auth.env = &ProcessEnv::instance();
}

TEST_F(AccountsRoutesTest, SignInPathsAndTheLegacyUpgrade) {
  register_owner();
  struct Case {
    std::string username;
    std::string password;
    int status;
    std::string detail;
  } cases[] = {
      {"", "x", 400, "Username required"},
      {"alex", "", 401, "Invalid username or password"},
      {"alex", "wrong password", 401, "Invalid username or password"},
      {"Alex", std::string(kPassword), 401, "Invalid username or password"},
      {"sam", std::string(kPassword), 401,
       "This account is not on this device yet, and the app could not verify it with Sivo account services "
       "right "
       "now. Please check your connection and try again."},
  };
  for (const auto& c : cases) {
    auto r = post("/auth/login", {{"username", c.username}, {"password", c.password}});
    EXPECT_EQ(r.status, c.status) << c.username;
    EXPECT_EQ(json(r)["detail"], c.detail) << c.username;
  }
  EXPECT_TRUE(
      capture.contains("[Auth] Account import failed for sam: discovery: no discovery server is configured "
                       "on this device; account "
                       "auth: "));

  auto ok = post("/auth/login", {{"username", "alex"}, {"password", kPassword}});
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(json(ok)["imported_from_account"], false);
  EXPECT_EQ(json(ok)["username"], "alex");
  EXPECT_EQ(server.send("GET", "/auth/me", bearer(json(ok)["token"])).status, 200);

  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 1, "local_password_owner", "").has_value());
  EXPECT_EQ(json(post("/auth/login", {{"username", "owner"}, {"password", kPassword}}))["detail"],
            "No password is set for this account. Complete setup first.");

  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 1, "local_password_owner", "old-plain-pass").has_value());
  EXPECT_EQ(post("/auth/login", {{"username", "owner"}, {"password", "old-plain-pass"}}).status, 200);
  EXPECT_TRUE(setting("local_password_owner").value_or("").starts_with("$argon2id$"));
  EXPECT_EQ(setting("local_password"), setting("local_password_owner")) << "the owner key follows";
  EXPECT_EQ(post("/auth/login", {{"username", "owner"}, {"password", "old-plain-pass"}}).status, 200);
}

TEST_F(AccountsRoutesTest, FifthWrongPasswordLocksTheClientOnTheInjectedClock) {
  register_owner();
  http::Headers remote;
  remote.add("x-forwarded-for", "198.51.100.9");
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(post("/auth/login", {{"username", "alex"}, {"password", "nope nope"}}, remote).status, 401)
        << i;
  }
  auto locked = post("/auth/login", {{"username", "alex"}, {"password", kPassword}}, remote);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(json(locked)["retry_after"], 15);
  EXPECT_EQ(json(locked)["detail"], "Too many sign-in attempts. Try again in 15s.");
  f.clock.advance(std::chrono::seconds(15));
  EXPECT_EQ(post("/auth/login", {{"username", "alex"}, {"password", kPassword}}, remote).status, 200);
  EXPECT_EQ(f.state->auth.sign_in_limiter.failures("198.51.100.9"), 0u) << "success clears the count";
  const std::string events = setting("security_events").value_or("");
  EXPECT_NE(events.find("login_failed"), std::string::npos);
  EXPECT_NE(events.find("login_locked"), std::string::npos);
}

TEST_F(AccountsRoutesTest, AutomaticSignInWantsTheLocalKey) {
  EXPECT_EQ(server.send("GET", "/auth/auto").status, 401);
  auto refused = server.send("GET", "/api/auth/auto?key=0000");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body,
            R"({"detail":"Automatic local sign-in is only available from this device.","ok":false})");

  auto by_header = server.send("GET", "/auth/auto", keyed());
  ASSERT_EQ(by_header.status, 200);
  EXPECT_EQ(json(by_header)["username"], "owner");
  EXPECT_EQ(json(by_header)["password_set"], false);
  EXPECT_EQ(by_header.headers.get("cache-control").value_or(""), "no-store, no-cache, must-revalidate");

  auto by_link = server.send("GET", "/auth/auto?key=" + std::string(kTestLocalKey));
  ASSERT_EQ(by_link.status, 200);
  // A browser opening the printed link lands on the page, the key in the fragment; with a wrong
  // key it is refused like any other request.
  http::Headers navigation;
  navigation.add("sec-fetch-dest", "document");
  auto opened = server.send("GET", "/auth/auto?key=" + std::string(kTestLocalKey), navigation);
  EXPECT_EQ(opened.status, 303);
  EXPECT_EQ(opened.headers.get("location").value_or(""), "/#key=" + std::string(kTestLocalKey));
  EXPECT_EQ(opened.body.find("access_token"), std::string::npos);
  EXPECT_EQ(server.send("GET", "/auth/auto?key=" + std::string(64, '0'), navigation).status, 401);
  http::Headers keyed_navigation = keyed();
  keyed_navigation.add("sec-fetch-dest", "document");
  EXPECT_EQ(server.send("GET", "/auth/auto", keyed_navigation).status, 200);
  auto me = server.send("GET", "/auth/me", bearer(json(by_link)["access_token"]));
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(json(me)["username"], "owner");

  http::Headers forwarded = keyed();
  forwarded.add("x-forwarded-for", "203.0.113.4");
  EXPECT_EQ(server.send("GET", "/auth/auto", forwarded).status, 401)
      << "a proxied request is not this machine";
}

// The automatic sign-in names the model the chat would use now: a stored choice that no local
// server offers any more gives way to one that is served. Signing in stores nothing.
TEST_F(AccountsRoutesTest, AutomaticSignInReportsTheModelTheChatResolves) {
  using sivo::testing::StubConnection;
  using sivo::testing::StubRequest;
  sivo::testing::StubHttpServer lane([](const StubRequest& request, StubConnection& c) {
    if (request.target == "/v1/models")
      c.send_response(200, "application/json", R"({"data":[{"id":"served-model.gguf"}]})");
    else
      c.send_response(404, "application/json", "{}");
  });
  f.state->lanes->ports.main = lane.port();
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 1, "active_model", "gone-model.gguf").has_value());
  auto signed_in = server.send("GET", "/auth/auto", keyed());
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  EXPECT_EQ(json(signed_in)["active_model"], "served-model.gguf");
  EXPECT_EQ(setting("active_model"), "gone-model.gguf");
  f.state->lanes->ports.main = 0;
}

TEST_F(AccountsRoutesTest, WhoAmIAndSignOutEverywhere) {
  EXPECT_EQ(server.send("GET", "/auth/me").status, 401) << "loopback alone is not the owner";
  const std::string token = register_owner();
  auto me = server.send("GET", "/api/auth/me", bearer(token));
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(json(me), (nlohmann::json{{"email", ""}, {"id", 1}, {"user_id", 1}, {"username", "alex"}}));
  EXPECT_EQ(json(server.send("GET", "/auth/me", keyed()))["username"], "alex");

  auto email = server.send("PUT", "/auth/email", bearer(token), R"({"email":"  a@b.org  "})");
  EXPECT_EQ(json(email), (nlohmann::json{{"email", "a@b.org"}, {"ok", true}}));
  EXPECT_EQ(json(server.send("GET", "/auth/me", bearer(token)))["email"], "a@b.org");

  auto out = post("/auth/logout-all", nlohmann::json::object(), bearer(token));
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(json(out)["token_version"], 1);
  EXPECT_EQ(server.send("GET", "/auth/me", bearer(token)).status, 401)
      << "the caller's own token is retired too";
  EXPECT_EQ(post("/auth/logout-all", nlohmann::json::object(), bearer(token)).status, 401);
}

TEST_F(AccountsRoutesTest, AnAccountSignsOutOnlyItsOwnSessions) {
  const std::string owner = register_owner();
  struct Case {
    const char* name;
    const char* account;
    std::string path;
    nlohmann::json body;
  } cases[] = {
      {"sign-out everywhere", "kim", "/auth/logout-all", nlohmann::json::object()},
      {"password change",
       "lee",
       "/auth/change-password",
       {{"current_password", kPassword}, {"new_password", "lees next phrase 2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [first, id] = register_further(c.account);
    const std::string second =
        json(post("/auth/login", {{"username", c.account}, {"password", kPassword}}))["token"];
    auto done = post(c.path, c.body, bearer(first));
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(server.send("GET", "/auth/me", bearer(first)).status, 401);
    EXPECT_EQ(server.send("GET", "/auth/me", bearer(second)).status, 401) << "its other sessions end too";
    if (done.body.find("access_token") != std::string::npos) {
      EXPECT_EQ(json(server.send("GET", "/auth/me", bearer(json(done)["token"])))["id"], id);
    }
    EXPECT_EQ(json(server.send("GET", "/auth/me", bearer(owner)))["username"], "alex")
        << "the owner's session goes on";
    EXPECT_FALSE(setting("token_version").has_value());
  }

  // The owner's sign-out everywhere ends every account's sessions.
  const std::string sam = register_further("sam").first;
  ASSERT_EQ(post("/auth/logout-all", nlohmann::json::object(), bearer(owner)).status, 200);
  EXPECT_EQ(server.send("GET", "/auth/me", bearer(sam)).status, 401);
  EXPECT_EQ(server.send("GET", "/auth/me", bearer(owner)).status, 401);
}

TEST_F(AccountsRoutesTest, AccountsMeTellsWhetherTheCallerIsTheOwner) {
  const std::string owner = register_owner();
  const auto [kim, kim_id] = register_further("kim");
  struct Case {
    const char* name;
    http::Headers headers;
    std::string type;
    int64_t id;
    std::string username;
  } cases[] = {
      {"owner's token", bearer(owner), "owner", 1, "alex"},
      {"owner's machine", keyed(), "owner", 1, "alex"},
      {"another account", bearer(kim), "member", kim_id, "kim"},
  };
  for (const auto& c : cases) {
    const auto me = json(server.send("GET", "/accounts/me", c.headers));
    EXPECT_EQ(me["account_type"], c.type) << c.name;
    EXPECT_EQ(me["id"], c.id) << c.name;
    EXPECT_EQ(me["username"], c.username) << c.name;
  }
}

TEST_F(AccountsRoutesTest, SubAccountsNamesAndTheUserList) {
  const std::string token = register_owner();
  struct Case {
    std::string name;
    nlohmann::json answer;
  } cases[] = {
      {"  ", {{"message", "Username required"}, {"ok", false}}},
      {"a b",
       {{"message", "Username must be 3-20 characters: letters, numbers, or underscore."}, {"ok", false}}},
      {"OWNER", {{"message", "That username is reserved."}, {"ok", false}}},
      {"ALEX", {{"message", "That username is reserved."}, {"ok", false}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json(post("/auth/create-user", {{"username", c.name}}, bearer(token))), c.answer) << c.name;

  auto created = post("/auth/create-user", {{"username", " kim "}}, bearer(token));
  ASSERT_EQ(json(created)["ok"], true) << created.body;
  const int64_t kim_id = json(created)["id"];
  EXPECT_GT(kim_id, 1);
  EXPECT_EQ(json(created)["username"], "kim");

  auto users = server.send("GET", "/auth/users", bearer(token));
  EXPECT_EQ(json(users),
            (nlohmann::json::array({{{"id", 1}, {"role", "owner"}, {"username", "alex"}},
                                    {{"id", kim_id}, {"role", "member"}, {"username", "kim"}}})));
  EXPECT_EQ(json(server.send("GET", "/auth/users"))["error"],
            "Authentication required. Use /auth/login first.");

  // kim signs in under her own name and may not rename the device.
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 1, "local_password_kim", "kims-own-secret").has_value());
  const std::string kim =
      json(post("/auth/login", {{"username", "kim"}, {"password", "kims-own-secret"}}))["token"];
  EXPECT_EQ(json(post("/auth/change-username", {{"new_username", "kimberly"}}, bearer(kim)))["error"],
            "not_the_primary_account");
  EXPECT_EQ(json(post("/auth/create-user", {{"username", "lee"}}, bearer(kim)))["error"],
            "Only the owner of this device can do this.")
      << "kim is not the owner";
  EXPECT_EQ(json(post("/auth/change-username", {{"new_username", "alexandra"}}, bearer(token))),
            (nlohmann::json{{"ok", true}, {"username", "alexandra"}}));
}

// The owner may rename the device's account only to a name no other account holds, compared as
// registration compares names: a taken name would make that account's sign-ins the owner's and
// leave the owner's own tokens naming a new, empty account.
TEST_F(AccountsRoutesTest, TheOwnerTakesNoNameAnotherAccountHolds) {
  const std::string owner = register_owner();
  const auto [bob, bob_id] = register_further("bob");
  ASSERT_EQ(json(post("/auth/create-user", {{"username", "kim"}}, bearer(owner)))["ok"], true);
  // A name known only by its stored password (an account registered here but never used).
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 1, "local_password_lee", "lees-secret").has_value());
  create_conversation(owner, "Trip to Lisbon");
  create_conversation(bob, "Bobs plans");

  struct Case {
    const char* name;
    int status;
  } cases[] = {{"bob", 409}, {"BOB", 409}, {"Kim", 409}, {"LEE", 409}, {"ALEX", 200}, {"alexandra", 200}};
  for (const auto& c : cases) {
    auto r = post("/auth/change-username", {{"new_username", c.name}}, bearer(owner));
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    if (c.status == 409) {
      EXPECT_EQ(json(r), (nlohmann::json{{"error", "name_taken"},
                                         {"message", "That username belongs to another account."},
                                         {"ok", false}}))
          << c.name;
    }
    // Whatever the answer, each token still reads its own account's rows.
    EXPECT_EQ(conversation_titles(bob), std::vector<std::string>{"Bobs plans"}) << c.name;
    EXPECT_EQ(json(server.send("GET", "/auth/me", bearer(bob)))["id"], bob_id) << c.name;
  }
  EXPECT_EQ(setting("username"), "alexandra");
}

// The device's account name never takes an account's rows over: a name with a users row of its
// own resolves to it, even when the device has that name (a node renamed before names were
// checked), and such a name is not the owner's.
TEST_F(AccountsRoutesTest, ADeviceNameHeldByAnAccountResolvesToThatAccount) {
  const std::string owner = register_owner();
  const auto [bob, bob_id] = register_further("bob");
  create_conversation(bob, "Bobs plans");
  create_conversation(owner, "Trip to Lisbon");
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 1, "username", "bob").has_value());
  EXPECT_EQ(json(server.send("GET", "/auth/me", bearer(bob)))["id"], bob_id);
  EXPECT_EQ(conversation_titles(bob), std::vector<std::string>{"Bobs plans"});
  EXPECT_EQ(json(post("/auth/create-user", {{"username", "zed"}}, bearer(bob)))["ok"], false)
      << "bob is not the owner for the owner's own checks either";
}

// Every way of making an account refuses what registration refuses, and only the owner makes one:
// a sub-account neither hands out invitations nor redeems one under its own token.
TEST_F(AccountsRoutesTest, EveryWayOfMakingAnAccountHasOneRule) {
  const std::string owner = register_owner();
  ASSERT_EQ(json(post("/accounts/sub", {{"username", "kid"}, {"password", "kids password 1"}},
                      bearer(owner)))["ok"],
            true);
  const std::string kid =
      json(post("/auth/login", {{"username", "kid"}, {"password", "kids password 1"}}))["token"];
  const auto [bob, bob_id] = register_further("bob");

  auto invite = [&](const std::string& token) {
    return json(post("/accounts/invite", nlohmann::json::object(), bearer(token)));
  };
  EXPECT_EQ(invite(kid),
            (nlohmann::json{{"error", "Only the owner of this device can create accounts."}, {"ok", false}}));
  EXPECT_EQ(invite(bob)["ok"], false);
  const std::string code = invite(owner)["invite"]["token"];
  for (const std::string& token : {kid, bob}) {
    auto joined =
        json(post("/accounts/join", {{"invite_token", code}, {"username", "newcomer"}}, bearer(token)));
    EXPECT_EQ(joined, (nlohmann::json{{"error", "Only the owner of this device can create accounts."},
                                      {"ok", false}}));
  }
  EXPECT_FALSE(db::find_user_id(f.db(), "newcomer").value().has_value());

  const std::string rule = "Username must be 3-20 characters: letters, numbers, or underscore.";
  struct Case {
    std::string name;
    std::string error;  // of /accounts/sub; "" for a name every way accepts
  } cases[] = {
      {"ab", rule},
      {std::string(170000, 'a'), rule},
      {"kim\x01", rule},
      {"<b>kim</b>", rule},
      {"k\xc3\xafm", rule},  // a letter that only looks like i
      {"Alex", "That username is reserved."},
      {"BOB", "That username belongs to another account."},
      {"Kid", "That username belongs to another account."},
  };
  for (const auto& c : cases) {
    const auto shown = c.name.substr(0, 12);
    EXPECT_EQ(json(post("/accounts/sub", {{"username", c.name}}, bearer(owner)))["error"], c.error) << shown;
    EXPECT_EQ(json(post("/api/sub-accounts", {{"username", c.name}}, bearer(owner)))["error"], c.error)
        << shown;
    EXPECT_EQ(json(post("/auth/create-user", {{"username", c.name}}, bearer(owner)))["ok"], false) << shown;
    auto joined = json(post("/accounts/join", {{"invite_token", code}, {"username", c.name}}));
    EXPECT_EQ(joined["ok"], false) << shown;
    EXPECT_EQ(joined["error"], c.error == rule ? rule : "That username is reserved.") << shown;
  }
  // The invitation is still open: nothing above used it.
  EXPECT_EQ(json(post("/accounts/join", {{"invite_token", code}, {"username", "newcomer"}}))["ok"], true);
}

// A device row belongs to the account that registered it; the node's own row (its id is public)
// to the owner alone. Fields past their caps are refused, not stored.
TEST_F(AccountsRoutesTest, DeviceRowsStayTheirAccounts) {
  const std::string owner = register_owner();
  const auto [bob, bob_id] = register_further("bob");
  auto device = [&](const std::string& token, const nlohmann::json& body) {
    return post("/api/devices/register", body, bearer(token));
  };
  ASSERT_EQ(json(device(owner, {{"device_id", "alexs-laptop"}, {"name", "Laptop"}}))["ok"], true);
  struct Case {
    const char* what;
    nlohmann::json body;
    int status;
  } cases[] = {
      {"another account's device", {{"device_id", "alexs-laptop"}, {"name", "Mine"}}, 403},
      {"this node's own row", {{"device_id", f.state->device_id}, {"name", "Mine"}}, 403},
      {"a name past 64 characters", {{"device_id", "bobs-phone"}, {"name", std::string(65, 'x')}}, 400},
      {"an id past 128 characters", {{"device_id", std::string(129, 'd')}, {"name", "Phone"}}, 400},
      {"capabilities past 16 KB",
       {{"device_id", "bobs-phone"}, {"capabilities", std::string(17000, 'c')}},
       413},
      {"its own new device", {{"device_id", "bobs-phone"}, {"name", std::string(64, 'x')}}, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(device(bob, c.body).status, c.status) << c.what;
  auto w = f.db().lock_database_connection();
  auto rows =
      db::Statement::prepare(w.get(), "SELECT user_id, name FROM devices WHERE device_id = 'alexs-laptop'");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->step().value_or(false));
  EXPECT_EQ(rows->column_int64(0), 1);
  EXPECT_EQ(rows->column_text(1), "Laptop");
}

TEST_F(AccountsRoutesTest, NoLogLineHoldsATokenKeyOrPassword) {
  const std::string token = register_owner();
  const std::string signed_in =
      json(post("/auth/login", {{"username", "alex"}, {"password", kPassword}}))["token"];
  post("/auth/login", {{"username", "stranger"}, {"password", "stranger-secret-1"}});
  post("/auth/login", {{"username", "alex"}, {"password", "wrong-secret-22"}});
  const std::string auto_token =
      json(server.send("GET", "/auth/auto?key=" + std::string(kTestLocalKey)))["access_token"];
  server.send("GET", "/auth/me?token=" + signed_in);
  ASSERT_FALSE(capture.lines().empty()) << "the sign-ins log something";
  for (const auto& line : capture.lines()) {
    for (const std::string& secret :
         {std::string(kPassword), std::string("stranger-secret-1"), std::string("wrong-secret-22"),
          std::string(kTestLocalKey), token, signed_in, auto_token,
          std::string(server::auth::testing::kTestSecret)}) {
      EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    }
  }
}

TEST_F(AccountsRoutesTest, PasswordChangeRulesAndCurrentPassword) {
  const std::string token = register_owner();
  struct Case {
    const char* name;
    nlohmann::json body;
    std::string message;
  } cases[] = {
      {"blank new", {{"current_password", kPassword}, {"new_password", "   "}}, "New password required"},
      {"short new",
       {{"current_password", kPassword}, {"new_password", "short"}},
       "Password must be at least 8 characters."},
      {"common new",
       {{"current_password", kPassword}, {"new_password", "Password1"}},
       "That password is too common \u2014 choose a stronger one."},
      {"no current", {{"new_password", "a new long phrase"}}, "Current password did not match"},
      {"wrong current",
       {{"current_password", "not it at all"}, {"new_password", "a new long phrase"}},
       "Current password did not match"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json(post("/auth/change-password", c.body, bearer(token))),
              (nlohmann::json{{"message", c.message}, {"ok", false}}))
        << c.name;
  }
  EXPECT_EQ(server.send("GET", "/auth/me", bearer(token)).status, 200) << "no refusal retires a token";

  auto changed =
      post("/auth/change-password",
           {{"current_password", kPassword}, {"new_password", " a new long phrase "}}, bearer(token));
  ASSERT_EQ(json(changed)["ok"], true) << changed.body;
  EXPECT_EQ(json(changed)["message"], "Password updated \u2014 all other sessions signed out");
  const std::string fresh = json(changed)["token"];
  EXPECT_EQ(json(changed)["access_token"], fresh);
  EXPECT_EQ(setting("token_version"), "1");

  EXPECT_EQ(server.send("GET", "/auth/me", bearer(token)).status, 401) << "every earlier token is retired";
  EXPECT_EQ(json(server.send("GET", "/auth/me", bearer(fresh)))["username"], "alex");
  EXPECT_EQ(post("/auth/login", {{"username", "alex"}, {"password", kPassword}}).status, 401);
  EXPECT_EQ(post("/auth/login", {{"username", "alex"}, {"password", " a new long phrase "}}).status, 200)
      << "the new password is stored as sent, untrimmed";
}

TEST_F(AccountsRoutesTest, PasswordChangeNeedsAProvenAccount) {
  // The owner never set a password, so none is asked for: who may change it must be proven.
  const nlohmann::json body = {{"new_password", "owners first phrase"}};
  EXPECT_EQ(post("/auth/change-password", body).status, 401) << "loopback alone is nobody";

  // A token retired by a sign-out everywhere names nobody either, even with a valid one in the query.
  const std::string old_token =
      json(server.send("GET", "/auth/auto", keyed()))["access_token"].get<std::string>();
  ASSERT_EQ(post("/auth/logout-all", nlohmann::json::object(), bearer(old_token)).status, 200);
  const std::string current =
      json(server.send("GET", "/auth/auto", keyed()))["access_token"].get<std::string>();
  auto retired =
      server.send("POST", "/auth/change-password?token=" + current, bearer(old_token), dump_json(body));
  EXPECT_EQ(retired.status, 401);
  EXPECT_FALSE(setting("local_password_owner").has_value());

  // The owner's own machine with the local key sets the first password without a current one.
  auto first = post("/auth/change-password", body, keyed());
  ASSERT_EQ(json(first)["ok"], true) << first.body;
  EXPECT_TRUE(setting("local_password_owner").value_or("").starts_with("$argon2id$"));
  EXPECT_EQ(setting("local_password"), setting("local_password_owner")) << "the owner key follows";
}

TEST_F(AccountsRoutesTest, PasswordChangeFromAnotherHostCountsTowardTheSignInLock) {
  const std::string token = register_owner();
  http::Headers remote = bearer(token);
  remote.add("x-forwarded-for", "198.51.100.7");
  const nlohmann::json wrong = {{"current_password", "guess guess"}, {"new_password", "a new long phrase"}};
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(json(post("/auth/change-password", wrong, remote))["message"],
              "Current password did not match");
  auto locked = post("/auth/change-password", wrong, remote);
  EXPECT_EQ(json(locked),
            (nlohmann::json{
                {"message", "Too many attempts. Try again in 15s."}, {"ok", false}, {"retry_after", 15}}));
  const std::string events = setting("security_events").value_or("");
  EXPECT_NE(events.find("change_password_failed"), std::string::npos);
  EXPECT_NE(events.find("change_password_locked"), std::string::npos);
  EXPECT_EQ(post("/auth/login", {{"username", "alex"}, {"password", kPassword}}, remote).status, 429)
      << "the same lock as sign-in";

  // The owner's own machine is never limited and leaves no failure behind (the forwarding header
  // names no other client here: only the tunnel's origin listener counts it, so the attempts
  // above were counted under the loopback address).
  const auto before = f.state->auth.sign_in_limiter.failures("127.0.0.1");
  http::Headers here = keyed();
  here.add("Authorization", "Bearer " + token);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(json(post("/auth/change-password", wrong, here))["message"], "Current password did not match");
  EXPECT_EQ(f.state->auth.sign_in_limiter.failures("127.0.0.1"), before);
}

TEST_F(AccountsRoutesTest, SignInMethodsReportOnlyPasswords) {
  MapEnv env;
  f.state->auth.env = &env;
  env.set("SIVO_GOOGLE_CLIENT_ID", "");
  env.set("SIVO_APPLE_CLIENT_ID", "apple-client");
  auto answer = server.send("GET", "/auth/providers");
  ASSERT_EQ(answer.status, 200);
  const auto body = json(answer);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["password"], (nlohmann::json{{"enabled", true}, {"label", "Username and password"}}));
  EXPECT_EQ(body["google"]["client_id_configured"], false) << "an empty variable is not configured";
  EXPECT_EQ(body["google"]["reason"],
            "Set SIVO_GOOGLE_CLIENT_ID and implement the OAuth callback before showing Google sign-in.");
  EXPECT_EQ(body["apple"],
            (nlohmann::json{{"callback_implemented", false},
                            {"client_id_configured", true},
                            {"enabled", false},
                            {"login_url", nullptr},
                            {"reason",
                             "Apple client ID is configured, but the Sign in with Apple callback and token "
                             "verification are not implemented yet."}}));
  EXPECT_EQ(server.send("GET", "/api/auth/providers", keyed()).body, answer.body);
  // Each reason follows its own variable: Google's once configured, Apple's once it is not.
  env.set("SIVO_GOOGLE_CLIENT_ID", "google-client");
  env.set("SIVO_APPLE_CLIENT_ID", "");
  const auto swapped = json(server.send("GET", "/auth/providers"));
  EXPECT_EQ(swapped["google"]["reason"],
            "Google client ID is configured, but the OAuth callback and ID-token verification are not "
            "implemented yet.");
  EXPECT_EQ(swapped["apple"]["reason"],
            "Set SIVO_APPLE_CLIENT_ID and implement the Sign in with Apple callback before showing Apple "
            "sign-in.");
  f.state->auth.env = &ProcessEnv::instance();
}

TEST_F(AccountsRoutesTest, SubAccountViewsShowProfiles) {
  const std::string token = register_owner();
  const int64_t kim = json(post("/auth/create-user", {{"username", "kim"}}, bearer(token)))["id"];
  const int64_t lee = json(post("/auth/create-user", {{"username", "lee"}}, bearer(token)))["id"];
  const std::string profiles = "{\"" + std::to_string(lee) + "\":{\"display_name\":\"Lee R.\",\"quota\":3}}";
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 1, "account_profiles", profiles).has_value());

  auto list = json(server.send("GET", "/accounts/sub", bearer(token)));
  ASSERT_EQ(list["sub_accounts"].size(), 2u) << list.dump();
  for (const auto& sub : list["sub_accounts"]) {
    EXPECT_TRUE(sub["added_at"].is_string());
    if (sub["id"] == kim) {
      EXPECT_EQ(sub["display_name"], "kim");
      EXPECT_EQ(sub["account_type"], "sub");
    } else {
      EXPECT_EQ(sub["display_name"], "Lee R.");
      EXPECT_EQ(sub["quota"], 3);
      EXPECT_FALSE(sub.contains("account_type"));
    }
  }

  auto one = json(server.send("GET", "/accounts/sub/" + std::to_string(lee), bearer(token)));
  EXPECT_EQ(one["username"], "lee");
  EXPECT_EQ(one["display_name"], "Lee R.");
  struct Case {
    std::string path;
    http::Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"/accounts/sub/999", bearer(token), 200, R"({"error":"sub account not found"})"},
      {"/accounts/sub/1", bearer(token), 200, R"({"error":"sub account not found"})"},
      {"/accounts/sub/" + std::to_string(kim), keyed(), 200,
       R"({"error":"Authentication required. Use /auth/login first."})"},
      {"/accounts/sub/abc", bearer(token), 400, "Invalid URL: Cannot parse `abc` to a `i64`"},
  };
  for (const auto& c : cases) {
    auto r = server.send("GET", c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }

  auto me = json(server.send("GET", "/accounts/me", bearer(token)));
  EXPECT_EQ(me["id"], 1);
  EXPECT_EQ(me["username"], "alex");
  EXPECT_EQ(me["email"], "");
  EXPECT_EQ(me["account_type"], "owner");
  EXPECT_EQ(me["sub_accounts"].size(), 2u);
  EXPECT_EQ(server.send("GET", "/accounts/me").status, 401) << "loopback alone is nobody";
}

}  // namespace
}  // namespace sivo::api::accounts

namespace sivo::api::accounts {
namespace {

class SubAccountRoutesTest : public AccountsRoutesTest {
 protected:
  nlohmann::json send_json(const std::string& method, const std::string& path, const nlohmann::json& body,
                           http::Headers headers) {
    headers.add("Content-Type", "application/json");
    auto r = server.send(method, path, std::move(headers), dump_json(body));
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return parse_json(r.body).value_or(nlohmann::json());
  }
};

TEST_F(SubAccountRoutesTest, OnlyTheOwnerMakesSubAccountsAndOnlyOfNewOrHerOwnUsers) {
  const std::string owner = register_owner();
  const auto [kim, kim_id] = register_further("kim");
  auto kid = send_json("POST", "/accounts/sub", {{"username", " kid "}, {"password", " kid password 1 "}},
                       bearer(owner));
  ASSERT_EQ(kid["ok"], true) << kid;
  const int64_t kid_id = kid["id"];
  // Making the same sub-account again is allowed and gives the same id.
  EXPECT_EQ(send_json("POST", "/accounts/sub", {{"username", "kid"}}, bearer(owner))["id"], kid_id);
  auto signed_in = post("/auth/login", {{"username", "kid"}, {"password", "kid password 1"}});
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const std::string kid_token = json(signed_in)["token"];

  struct Case {
    const char* name;
    std::string token;
    std::string username;
    std::string error;
  } cases[] = {
      {"blank", owner, "  ", "username required"},
      {"owner", owner, "owner", "That username is reserved."},
      {"owner in capitals", owner, "OWNER", "That username is reserved."},
      {"the device's account", owner, "Alex", "That username is reserved."},
      {"an account of its own", owner, "kim", "That username belongs to another account."},
      {"a sub-account asking", kid_token, "grandkid", "Only the owner of this device can create accounts."},
      {"another account asking", kim, "kims_kid", "Only the owner of this device can create accounts."},
  };
  for (const auto& c : cases) {
    auto r = send_json("POST", "/accounts/sub", {{"username", c.username}, {"password", "take over 123"}},
                       bearer(c.token));
    EXPECT_EQ(r["ok"], false) << c.name;
    EXPECT_EQ(r["error"], c.error) << c.name;
    auto api = send_json("POST", "/api/sub-accounts", {{"username", c.username}}, bearer(c.token));
    EXPECT_EQ(api.value("error", ""), c.error) << c.name;
  }
  // Nobody's password was replaced, and no new user appeared.
  EXPECT_EQ(post("/auth/login", {{"username", "kim"}, {"password", kPassword}}).status, 200);
  EXPECT_FALSE(setting("local_password_grandkid").has_value());
  EXPECT_FALSE(db::find_user_id(f.db(), "grandkid").value().has_value());
  EXPECT_EQ(server.send("POST", "/api/sub-accounts", {}, R"({"username":"x"})").status, 401);

  // Reads need a credential; a sub-account sees no sub-accounts of the owner.
  EXPECT_EQ(server.send("GET", "/accounts/sub").status, 401);
  EXPECT_EQ(server.send("GET", "/api/sub-accounts").status, 401);
  EXPECT_EQ(json(server.send("GET", "/accounts/sub", bearer(owner)))["sub_accounts"].size(), 1u);
  EXPECT_TRUE(json(server.send("GET", "/accounts/sub", bearer(kid_token)))["sub_accounts"].empty());
  EXPECT_TRUE(json(server.send("GET", "/api/sub-accounts", bearer(kid_token))).empty());

  // Changes reach only the account's own sub-accounts.
  const std::string kim_path = "/accounts/sub/" + std::to_string(kim_id);
  const std::string kid_path = "/accounts/sub/" + std::to_string(kid_id);
  EXPECT_EQ(send_json("PUT", kim_path, {{"display_name", "Mine now"}}, bearer(owner))["error"],
            "sub account not found");
  EXPECT_EQ(send_json("PUT", kid_path + "/quota", nlohmann::json::object(), bearer(kid_token))["error"],
            "sub account not found");
  auto renamed = send_json("PUT", kid_path, {{"display_name", "Kiddo"}}, bearer(owner));
  EXPECT_EQ(renamed["profile"]["display_name"], "Kiddo");
  auto quota = send_json("PUT", kid_path + "/quota", nlohmann::json::object(), bearer(owner));
  EXPECT_EQ(quota["profile"]["resource_quota"], nlohmann::json::object());
  EXPECT_EQ(quota["profile"]["display_name"], "Kiddo");
  EXPECT_EQ(json(server.send("GET", kid_path, bearer(owner)))["display_name"], "Kiddo");
  send_json("DELETE", kid_path, {}, bearer(kid_token));
  EXPECT_EQ(json(server.send("GET", "/accounts/sub", bearer(owner)))["sub_accounts"].size(), 1u);
  EXPECT_EQ(send_json("DELETE", kid_path, {}, bearer(owner))["ok"], true);
  EXPECT_TRUE(json(server.send("GET", "/accounts/sub", bearer(owner)))["sub_accounts"].empty());
}

// The display name is the one sent whenever it is text, an empty one included; only a missing or
// non-text one falls back to the user name.
TEST_F(SubAccountRoutesTest, TheDisplayNameIsTheOneSentWhenItIsText) {
  const std::string owner = register_owner();
  const struct {
    const char* username;
    nlohmann::json display_name;
    const char* shown;
  } cases[] = {{"lou", "", ""}, {"max", 5, "max"}, {"ned", nullptr, "ned"}, {"ola", "Ola B.", "Ola B."}};
  for (const auto& c : cases) {
    nlohmann::json body = {{"username", c.username}};
    if (!c.display_name.is_null()) body["display_name"] = c.display_name;
    auto made = send_json("POST", "/accounts/sub", body, bearer(owner));
    ASSERT_EQ(made["ok"], true) << made;
    const int64_t id = made["id"];
    EXPECT_EQ(json(server.send("GET", "/accounts/sub/" + std::to_string(id), bearer(owner)))["display_name"],
              c.shown)
        << c.username;
  }
}

TEST_F(SubAccountRoutesTest, ConcurrentProfileChangesAllSurvive) {
  const std::string owner = register_owner();
  const int64_t kid = send_json("POST", "/accounts/sub", {{"username", "kid"}}, bearer(owner))["id"];
  std::vector<std::thread> writers;
  for (int i = 0; i < 12; ++i) {
    writers.emplace_back([&, i] {
      send_json("PUT", "/accounts/sub/" + std::to_string(kid), {{"k" + std::to_string(i), i}}, bearer(owner));
    });
  }
  for (auto& w : writers) w.join();
  const auto shown = json(server.send("GET", "/accounts/sub/" + std::to_string(kid), bearer(owner)));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(shown.value("k" + std::to_string(i), -1), i) << shown;
}

TEST(InviteExpiry, SaturatesAndRefusesWhatCannotBeRead) {
  constexpr int64_t kNow = 1'700'000'000;
  struct Case {
    nlohmann::json record;
    bool open;
  } cases[] = {
      {{{"created_at", std::to_string(kNow)}, {"expires_hours", 72}, {"used", false}}, true},
      {{{"created_at", std::to_string(kNow)}, {"expires_hours", 0}, {"used", false}}, false},
      {{{"created_at", std::to_string(kNow)}, {"expires_hours", -1}, {"used", false}}, false},
      {{{"created_at", std::to_string(kNow)}, {"expires_hours", INT64_MAX}, {"used", false}}, true},
      {{{"created_at", std::to_string(kNow)}, {"expires_hours", INT64_MIN}, {"used", false}}, false},
      {{{"created_at", std::to_string(kNow)}, {"expires_hours", 72}, {"used", true}}, false},
      {{{"created_at", "soon"}, {"expires_hours", 72}}, false},
      {{{"created_at", std::to_string(kNow)}}, false},
      {{{"created_at", std::to_string(kNow)}, {"expires_hours", 1.5}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(invite_is_open(c.record, kNow), c.open) << c.record;
}

TEST_F(SubAccountRoutesTest, InvitesExpireAndRedeemOnceUnderConcurrentJoins) {
  const std::string owner = register_owner();
  EXPECT_EQ(server.send("POST", "/accounts/invite", {}, "{}").status, 401);
  auto invite = [&](const nlohmann::json& body) {
    auto r = send_json("POST", "/accounts/invite", body, bearer(owner));
    EXPECT_EQ(r["ok"], true) << r;
    return r["invite"];
  };
  const auto plain = invite({{"display_name", ""}});
  EXPECT_EQ(plain["expires_hours"], 72);
  EXPECT_EQ(plain["used"], false);
  EXPECT_EQ(plain["token"].get<std::string>().size(), 32u);
  EXPECT_EQ(plain["token"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Case {
    nlohmann::json hours;
    bool joins;
  } cases[] = {{0, false}, {-1, false}, {INT64_MAX, true}, {"10", true}};
  int n = 0;
  for (const auto& c : cases) {
    const auto rec = invite({{"expires_hours", c.hours}});
    auto r = send_json("POST", "/accounts/join",
                       {{"invite_token", rec["token"]}, {"username", "joiner" + std::to_string(++n)}}, {});
    EXPECT_EQ(r["ok"], c.joins) << c.hours << r;
    if (!c.joins) {
      EXPECT_EQ(r["error"], "invite not found");
    }
  }
  EXPECT_EQ(send_json("POST", "/accounts/join", {{"invite_token", plain["token"]}, {"username", "OWNER"}},
                      {})["error"],
            "That username is reserved.");
  EXPECT_EQ(
      send_json("POST", "/accounts/join", {{"invite_token", plain["token"]}, {"username", " "}}, {})["error"],
      "invite_token and username required");

  // Twenty joins of one invite at once: exactly one account is made.
  const auto contested = invite({{"permissions", {{"chat", true}}}});
  std::atomic<int> accepted{0};
  std::vector<std::thread> joiners;
  for (int i = 0; i < 20; ++i) {
    joiners.emplace_back([&, i] {
      auto r = send_json("POST", "/accounts/join",
                         {{"invite_token", contested["token"]},
                          {"username", "racer" + std::to_string(i)},
                          {"password", "racer password"}},
                         {});
      if (r.value("ok", false)) ++accepted;
    });
  }
  for (auto& j : joiners) j.join();
  EXPECT_EQ(accepted.load(), 1);
  const auto invites = json(server.send("GET", "/accounts/invites", bearer(owner)))["invites"];
  int used = 0;
  for (const auto& rec : invites)
    if (rec["token"] == contested["token"])
      used += rec["used"] == true && rec.contains("used_by") && rec.at("used_by").is_number() ? 1 : 0;
  EXPECT_EQ(used, 1);

  // Twenty invites created at once are all kept.
  const size_t before = invites.size();
  std::vector<std::thread> creators;
  for (int i = 0; i < 20; ++i) creators.emplace_back([&] { invite({}); });
  for (auto& c : creators) c.join();
  EXPECT_EQ(json(server.send("GET", "/accounts/invites", bearer(owner)))["invites"].size(), before + 20);
}

}  // namespace
}  // namespace sivo::api::accounts

namespace sivo::api::accounts {
namespace {

TEST_F(SubAccountRoutesTest, DeviceListKeepsTheNewestOfEachNameAndHidesThisDevice) {
  const std::string owner = register_owner();
  const std::string own_name = f.state->device_name;
  const std::string other = std::to_string(db::get_or_create_user_id(f.db(), "other").value());
  {
    auto c = f.db().lock_database_connection();
    const std::string rows =
        "INSERT INTO devices (user_id, device_id, name, capabilities, last_seen, created_at) VALUES "
        "(1, 'old-laptop', 'Laptop', '{}', datetime('now', '-2 day'), datetime('now')),"
        "(1, 'new-laptop', 'Laptop', '{}', datetime('now', '-1 day'), datetime('now')),"
        "(1, 'tie-a', 'Tablet', '', datetime('now', '-3 day'), datetime('now')),"
        "(1, 'tie-b', 'Tablet', '', datetime('now', '-3 day'), datetime('now')),"
        "(1, 'lo-6', 'node 127.0.0.1:18001', '', datetime('now', '-6 day'), datetime('now')),"
        "(1, 'lo-8', 'node 127.0.0.1:18002', '', datetime('now', '-8 day'), datetime('now')),"
        "(1, 'me-again', '" +
        own_name +
        "', '', datetime('now'), datetime('now')),"
        "(" +
        other + ", 'someone-else', 'Phone', '', datetime('now'), datetime('now'))";
    db::testing::exec_ok(c.get(), rows.c_str());
  }
  const auto list = json(server.send("GET", "/api/devices", bearer(owner)));
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d["device_id"]);
  EXPECT_EQ(ids.size(), 4u) << list;
  EXPECT_EQ(ids[0], "new-laptop");
  EXPECT_EQ(std::ranges::count(ids, "tie-a") + std::ranges::count(ids, "tie-b"), 2);
  EXPECT_EQ(ids.back(), "lo-6");
  EXPECT_EQ(server.send("GET", "/api/devices").status, 401);

  // A device announces itself; capabilities are kept as JSON text.
  auto r = post("/api/devices/register", {{"device_id", "tv-1"}, {"name", "TV"}, {"capabilities", "4k"}},
                bearer(owner));
  EXPECT_EQ(json(r)["ok"], true);
  const auto after = json(server.send("GET", "/api/devices", bearer(owner)));
  EXPECT_EQ(after[0]["device_id"], "tv-1");
  EXPECT_EQ(after[0]["capabilities"], "\"4k\"");
}

TEST_F(SubAccountRoutesTest, RevokingAGrantSignsItsTokenOutOnce) {
  const std::string owner = register_owner();
  auto login = post("/auth/login", {{"username", "alex"}, {"password", kPassword}});
  const std::string second = json(login)["token"];
  ASSERT_EQ(server.send("GET", "/auth/me", bearer(second)).status, 200);
  const auto grants = json(server.send("GET", "/api/devices/grants", bearer(owner)));
  EXPECT_EQ(grants["window_days"], 180);
  ASSERT_GE(grants["grants"].size(), 2u);
  // The second sign-in's grant, named by its token.
  const std::string newest =
      server::auth::decode_access_token(second, server::auth::testing::kTestSecret, f.now()).value()["gid"];
  EXPECT_EQ(grants["grants"][0]["state"], "live");

  EXPECT_EQ(json(post("/api/devices/revoke", {{"grant_id", "  "}}, bearer(owner)))["error"],
            "Name the device or the grant to take back.");
  EXPECT_EQ(json(post("/api/devices/revoke", {{"grant_id", newest}}, bearer(owner)))["revoked"], 1);
  EXPECT_EQ(json(post("/api/devices/revoke", {{"grant_id", newest}}, bearer(owner)))["revoked"], 0);
  EXPECT_EQ(server.send("GET", "/auth/me", bearer(second)).status, 401);
  EXPECT_EQ(server.send("GET", "/auth/me", bearer(owner)).status, 200);
  int revoked_rows = 0;
  const auto listed = json(server.send("GET", "/api/devices/grants", bearer(owner)));
  for (const auto& g : listed["grants"])
    revoked_rows += g["grant_id"] == newest && g["state"] == "revoked" ? 1 : 0;
  EXPECT_EQ(revoked_rows, 1);
  // A sub-account is not the owner: no grant list, no revoking.
  const int64_t kid =
      json(post("/accounts/sub", {{"username", "kid"}, {"password", "kid password 1"}}, bearer(owner)))["id"];
  EXPECT_GT(kid, 1);
  const std::string kid_token =
      json(post("/auth/login", {{"username", "kid"}, {"password", "kid password 1"}}))["token"];
  EXPECT_EQ(server.send("GET", "/api/devices/grants", bearer(kid_token)).status, 403);
  EXPECT_EQ(post("/api/devices/revoke", {{"grant_id", "x"}}, bearer(kid_token)).status, 403);
}

}  // namespace
}  // namespace sivo::api::accounts

namespace sivo::api::accounts {
namespace {

class AccountRemovalTest : public SubAccountRoutesTest {
 protected:
  // The node's data and media folders are the fixture's own: a removal deletes an account's files.
  AccountRemovalTest() {
    env.set("SIVO_APP_DATA_DIR", (f.dir.path() / "data").string());
    env.set("XDG_DATA_HOME", (f.dir.path() / "share").string());
    env.set("HOME", (f.dir.path() / "home").string());
    f.state->auth.env = &env;
  }
  MapEnv env;
  int64_t count(const std::string& sql) {
    return db::testing::query_int(f.db().lock_database_connection().get(), sql);
  }
  http::LoopbackResponse remove(const std::string& token, const nlohmann::json& body) {
    return post("/api/account/delete-from-device", body, bearer(token));
  }
};

TEST_F(AccountRemovalTest, DryRunsChangeNothing) {
  const std::string owner = register_owner();
  create_conversation(owner, "Trip to Lisbon");
  for (const nlohmann::json& body :
       {nlohmann::json::object(), nlohmann::json{{"confirm", true}, {"dry_run", true}},
        nlohmann::json{{"confirm", "true"}}}) {
    auto r = remove(owner, body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json(r)["dry_run"], true) << body;
    EXPECT_EQ(json(r)["counts"]["conversations"], 1) << body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 1);
  EXPECT_EQ(server.send("POST", "/api/account/delete-from-device", {}, "{}").status, 401);
}

TEST_F(AccountRemovalTest, ASubAccountGoesAndTheOwnersRowsStay) {
  const std::string owner = register_owner();
  create_conversation(owner, "Trip to Lisbon");
  json(post("/accounts/sub", {{"username", "kid"}, {"password", "kid password 1"}}, bearer(owner)));
  const std::string kid =
      json(post("/auth/login", {{"username", "kid"}, {"password", "kid password 1"}}))["token"];
  const int64_t kid_conv = create_conversation(kid, "Homework");
  {
    auto c = f.db().lock_database_connection();
    const int64_t kid_id = db::testing::query_int(c.get(), "SELECT id FROM users WHERE username = 'kid'");
    const std::string id = std::to_string(kid_id);
    db::testing::exec_ok(c.get(), "INSERT INTO messages (conversation_id, role, content) VALUES (" +
                                      std::to_string(kid_conv) + ", 'user', 'hi')");
    db::testing::exec_ok(
        c.get(), "INSERT INTO memory (user_id, key, value) VALUES (" + id + ", 'k', 'v'), (1, 'k', 'o')");
    db::testing::exec_ok(c.get(), "INSERT INTO settings (user_id, key, value) VALUES (" + id +
                                      ", 'theme', 'dark'), (" + id + ", 'mesh_sync_cursor_dev9', '41')");
    db::testing::exec_ok(c.get(),
                         "INSERT INTO sync_log (table_name, row_id, operation, data) VALUES "
                         "('operator_sessions', 1, 'insert', 'not json'), ('conversations', " +
                             std::to_string(kid_conv) + ", 'insert', '{}')");
  }
  auto r = remove(kid, {{"confirm", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto answer = json(r);
  EXPECT_EQ(answer["deleted"], true);
  EXPECT_EQ(answer["is_primary"], false);
  EXPECT_EQ(answer["counts"]["conversations"], 1);
  EXPECT_EQ(answer["counts"]["messages"], 1);
  EXPECT_EQ(answer["counts"]["memories"], 1);
  EXPECT_GE(answer["counts"]["sync_log"], 1);
  EXPECT_EQ(answer["counts"]["users"], 1);
  EXPECT_EQ(answer["counts"]["memory_history"], 0) << "a table this database does not have";

  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'kid'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory WHERE user_id = 1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_log WHERE data = 'not json'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_log WHERE table_name = 'conversations' AND row_id = " +
                  std::to_string(kid_conv)),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'local_password_kid'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'mesh_sync_cursor_dev9'"), 1) << "cursors stay";
  // The removed account's tokens stop; the owner's do not.
  EXPECT_EQ(server.send("GET", "/auth/me", bearer(kid)).status, 401);
  EXPECT_EQ(server.send("GET", "/auth/me", bearer(owner)).status, 200);
  EXPECT_EQ(conversation_titles(owner), std::vector<std::string>{"Trip to Lisbon"});
}

TEST_F(AccountRemovalTest, ThePrimaryGoesAndTheNextAccountTakesUserOneWithItsRows) {
  const std::string owner = register_owner();
  create_conversation(owner, "Owner's trip");
  json(post("/accounts/sub", {{"username", "alice"}, {"password", "alices phrase 1"}}, bearer(owner)));
  const std::string alice =
      json(post("/auth/login", {{"username", "alice"}, {"password", "alices phrase 1"}}))["token"];
  create_conversation(alice, "Alice's notes");
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 1, "mesh_sync_cursor_dev1", "7").has_value());

  auto r = remove(owner, {{"confirm", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["promote_to_primary"], "alice");
  EXPECT_EQ(json(r)["last_account"], false);
  EXPECT_EQ(setting("username").value_or(""), "alice");
  EXPECT_FALSE(setting("local_password").has_value());
  // The removed account's own sign-in goes with it: its password no longer opens this device.
  EXPECT_FALSE(setting("local_password_alex").has_value());
  EXPECT_FALSE(setting("local_email_alex").has_value());
  EXPECT_EQ(post("/auth/login", {{"username", "alex"}, {"password", kPassword}}).status, 401);
  EXPECT_EQ(setting("mesh_sync_cursor_dev1").value_or(""), "7");
  // Alice is user 1 now, with her own conversation and nothing of the old owner's.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'alice'"), 0);
  EXPECT_EQ(server.send("GET", "/auth/me", bearer(owner)).status, 401);
  EXPECT_EQ(json(server.send("GET", "/auth/me", bearer(alice)))["id"], 1);
  EXPECT_EQ(conversation_titles(alice), std::vector<std::string>{"Alice's notes"});
}

TEST_F(AccountRemovalTest, AFailedRemovalChangesNothing) {
  const std::string owner = register_owner();
  json(post("/accounts/sub", {{"username", "kid"}, {"password", "kid password 1"}}, bearer(owner)));
  const std::string kid =
      json(post("/auth/login", {{"username", "kid"}, {"password", "kid password 1"}}))["token"];
  create_conversation(kid, "Homework");
  db::testing::exec_ok(
      f.db().lock_database_connection().get(),
      "CREATE TRIGGER refuse_user_delete BEFORE DELETE ON users BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto r = remove(kid, {{"confirm", true}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(json(r)["error"], "users: kept");
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'local_password_kid'"), 1);
  EXPECT_EQ(server.send("GET", "/auth/me", bearer(kid)).status, 200)
      << "grants revoked only with the removal";
}

}  // namespace
}  // namespace sivo::api::accounts

namespace sivo::api::accounts {
namespace {

namespace fs = std::filesystem;

void put_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// A removed account's conversation slot files, run notes and the uploads its messages name go
// with its rows; the owner's files of the same kinds stay. A dry run counts them and deletes none.
TEST_F(AccountRemovalTest, TheAccountsFilesGoWithItsRowsAndTheOwnersStay) {
  const std::string owner = register_owner();
  const int64_t owner_conv = create_conversation(owner, "Trip to Lisbon");
  json(post("/accounts/sub", {{"username", "kid"}, {"password", "kid password 1"}}, bearer(owner)));
  const std::string kid =
      json(post("/auth/login", {{"username", "kid"}, {"password", "kid password 1"}}))["token"];
  const int64_t kid_conv = create_conversation(kid, "Homework");
  const int64_t kid_id = count("SELECT id FROM users WHERE username = 'kid'");
  {
    auto c = f.db().lock_database_connection();
    db::testing::exec_ok(c.get(), "INSERT INTO messages (conversation_id, role, content, attachments) VALUES (" +
                                      std::to_string(kid_conv) +
                                      ", 'user', 'see', '[{\"url\":\"/api/uploads/pic.png?x=1\"}]')");
  }
  const fs::path data = app_local_data_dir(env);
  const MediaFolderRoots roots = media_folder_roots(env);
  const fs::path kid_slot = data / "kv-slots" / ("cid_" + std::to_string(kid_conv) + ".slot");
  const fs::path owner_slot = data / "kv-slots" / ("cid_" + std::to_string(owner_conv) + ".slot");
  const fs::path kid_notes = data / "operator-runs" / (std::to_string(kid_id) + "-task_a.jsonl");
  const fs::path owner_notes = data / "operator-runs" / "1-task_a.jsonl";
  const fs::path kid_upload = account_uploads_dir(roots, kid_id) / "pic.png";
  const fs::path owner_upload = account_uploads_dir(roots, 1) / "pic.png";
  for (const fs::path& p : {kid_slot, owner_slot, kid_notes, owner_notes, kid_upload, owner_upload}) put_file(p);

  auto dry = remove(kid, nlohmann::json::object());
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(json(dry)["counts"]["kv_slots"], 1);
  EXPECT_EQ(json(dry)["counts"]["run_notes"], 1);
  EXPECT_EQ(json(dry)["counts"]["uploads"], 1);
  EXPECT_TRUE(fs::exists(kid_slot) && fs::exists(kid_notes) && fs::exists(kid_upload)) << "a dry run deletes nothing";

  auto r = remove(kid, {{"confirm", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["files_removed"], 3);
  for (const fs::path& gone : {kid_slot, kid_notes, kid_upload}) EXPECT_FALSE(fs::exists(gone)) << gone;
  for (const fs::path& kept : {owner_slot, owner_notes, owner_upload}) EXPECT_TRUE(fs::exists(kept)) << kept;
}

TEST(UploadReferences, EachPieceAfterTheUploadsPathIsCutAndCheckedForItsSegments) {
  std::vector<std::string> refs;
  db::collect_upload_refs(
      "a /api/uploads/one.png b [\"/api/uploads/sub/two.jpg\"] /api/uploads/../etc "
      "/api/uploads/ x (/api/uploads/three.gif), /api/uploads/a//b /api/uploads/four.png#frag",
      refs);
  EXPECT_EQ(refs, (std::vector<std::string>{"one.png", "sub/two.jpg", "three.gif", "four.png"}));
}

}  // namespace
}  // namespace sivo::api::accounts

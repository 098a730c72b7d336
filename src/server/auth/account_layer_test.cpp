#include "server/auth/account_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "db/settings_store.h"
#include "server/auth/access_token.h"
#include "server/auth/peer_allow_list.h"
#include "server/auth/testing/auth_fixtures.h"
#include "server/auth/token_issue.h"
#include "server/route_policy.h"
#include "server/route_table.h"

namespace sivo::server::auth {
namespace {

using server::testing::TestServer;
using testing::AuthFixture;
using testing::kTestLocalKey;
using testing::kTestSecret;
using testing::whoami_router;

TEST(AccessGate, UnauthenticatedRequestTable) {
  // Routes of each access; every other path is served by no route.
  Router router;
  auto reached = [](http::Request&, AppState&) -> boost::asio::awaitable<http::Response> {
    co_return http::Response{};
  };
  add_routes(
      router,
      {
          {.method = "POST", .path = "/api/chat", .handler = reached},
          {.method = "GET", .path = "/api/health", .handler = reached, .access = RouteAccess::public_},
          {.method = "GET", .path = "/api/chat/ws", .handler = reached, .access = RouteAccess::local_key},
          {.method = "POST",
           .path = "/api/providers/fallbacks",
           .handler = reached,
           .access = RouteAccess::owner},
          {.method = "POST", .path = "/auth/login", .handler = reached, .access = RouteAccess::public_},
          {.method = "POST", .path = "/auth/logout-all", .handler = reached},
          {.method = "GET", .path = "/auth/users", .handler = reached, .access = RouteAccess::public_},
      });
  struct Case {
    const char* method;
    const char* path;
    bool allowed;
  } cases[] = {
      {"POST", "/api/chat", false},
      {"GET", "/api/chat", false},  // 405 for a route that needs a credential: refused first
      {"GET", "/index.html", true},
      {"GET", "/", true},
      {"GET", "/api/health", true},
      {"POST", "/api/health", true},  // 405 for a path with an open route
      {"POST", "/api/providers/fallbacks", false},
      {"GET", "/api/agents", false},
      {"HEAD", "/api/agents", false},
      {"GET", "/systemd", false},
      {"GET", "/system", false},
      {"GET", "/api/feature-flags", true},
      {"HEAD", "/api/feature-flags", false},
      {"POST", "/api/feature-flags", false},
      {"GET", "/chat.html", false},
      {"GET", "/settings.html", false},
      {"GET", "/swarm.html", true},
      {"GET", "/swarm", false},
      {"GET", "/api/chat/ws", true},
      {"POST", "/auth/login", true},
      {"PUT", "/auth/login", true},
      {"POST", "/auth/logout-all", false},
      {"GET", "/auth/users", true},
      {"OPTIONS", "/api/agents", true},
      {"DELETE", "/assets/x.png", true},
      {"PUT", "/index.html", false},
      {"GET", "/API/agents", true},
      {"GET", "/files", true},
      {"GET", "/filesx", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admits_without_credential(c.method, c.path, router.lookup(c.method, c.path)), c.allowed)
        << c.method << " " << c.path;
}

class AccountLayerTest : public ::testing::Test {
 protected:
  AuthFixture f;
  TestServer server{whoami_router(), f.state};

  std::string token_for(std::string_view subject) {
    return issue_device_grant_token(f.db(), nullptr, kTestSecret, {subject, "", "app", "signed in"}, f.now());
  }
};

TEST_F(AccountLayerTest, TheTokenDecidesTheAccount) {
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 1, "username", "alex").has_value());
  const std::string kim = token_for("kim");
  http::Headers with_token;
  with_token.add("Authorization", "Bearer " + kim);
  auto reply = server.send("GET", "/api/whoami", with_token);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const int64_t kim_id = parse_json(reply.body).value()["account"].get<int64_t>();
  EXPECT_GT(kim_id, 1);

  reply = server.send("GET", "/api/whoami?x=1&token=bad&token=" + kim);
  EXPECT_EQ(reply.status, 200) << "the second token piece verifies";
  EXPECT_EQ(parse_json(reply.body).value()["account"], kim_id);

  http::Headers owner;
  owner.add("Authorization", "Bearer " + token_for("ALEX"));
  reply = server.send("GET", "/api/whoami", owner);
  EXPECT_EQ(parse_json(reply.body).value()["account"], 1);
}

TEST_F(AccountLayerTest, LoopbackWithoutKeyOrTokenIsRefusedAndTheKeyAdmitsTheOwner) {
  auto reply = server.send("GET", "/api/whoami");
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, R"({"error":"Authentication required. Use /auth/login first.","ok":false})");

  http::Headers wrong;
  wrong.add("x-sivo-local-key", "not-the-key");
  EXPECT_EQ(server.send("GET", "/api/whoami", wrong).status, 401);

  http::Headers keyed;
  keyed.add("x-sivo-local-key", std::string(kTestLocalKey));
  reply = server.send("GET", "/api/whoami", keyed);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(parse_json(reply.body).value()["account"], 1);

  keyed.add("x-forwarded-for", "198.51.100.7");
  EXPECT_EQ(server.send("GET", "/api/whoami", keyed).status, 401) << "a forwarded request is not local";
}

TEST_F(AccountLayerTest, AnExpiredOrRetiredTokenIsTreatedAsNone) {
  http::Headers old;
  old.add("Authorization", "Bearer " + sign_access_token("kim", kTestSecret, 0, std::nullopt, "",
                                                         f.now() - kAccessTokenLifetimeSeconds - 61));
  EXPECT_EQ(server.send("GET", "/api/whoami", old).status, 401);
  EXPECT_EQ(server.send("GET", "/api/ping", old).status, 404)
      << "public paths still pass (no such route here)";
}

// A planted link: "<item>:<expiry>" opens the path of that item until its expiry (the node's clock).
class PlantedLinks final : public LinkVerifier {
 public:
  bool opens(AppState& state, std::string_view link, const RouteParams& params) const override {
    const size_t colon = link.find(':');
    if (colon == std::string_view::npos) return false;
    for (const auto& [name, value] : params)
      if (name == "item" && value == link.substr(0, colon))
        return std::stoll(std::string(link.substr(colon + 1))) >= state.auth.now_seconds();
    return false;
  }
};

TEST_F(AccountLayerTest, ASignedLinkRowOpensOnlyForAGoodLinkBeforeItsHandlerRuns) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto handler = [runs](http::Request& request, AppState&) -> boost::asio::awaitable<http::Response> {
    ++*runs;
    co_return http::Response::json(200, R"({"account":)" + std::to_string(request.context.account_id) + "}");
  };
  const auto verifier = std::make_shared<const PlantedLinks>();
  Router router;
  add_routes(router,
             {{.method = "GET",
               .path = "/api/linked/{link}/{item}",
               .handler = handler,
               .access = RouteAccess::signed_link,
               .link = std::make_shared<const SignedLink>(
                   SignedLink{.from = SignedLink::From::path_param, .name = "link", .verifier = verifier})},
              {.method = "GET",
               .path = "/api/fetch/{item}",
               .handler = handler,
               .access = RouteAccess::signed_link,
               .link = std::make_shared<const SignedLink>(SignedLink{.from = SignedLink::From::query_param,
                                                                     .name = "link",
                                                                     .verifier = verifier,
                                                                     .token_passes = true})}});
  TestServer linked{std::move(router), f.state};
  const std::string later = std::to_string(f.now() + 60), earlier = std::to_string(f.now() - 1);
  const std::string kim = token_for("kim");
  const std::string refused = R"({"error":"Authentication required. Use /auth/login first.","ok":false})";

  struct Case {
    std::string target;
    std::string bearer;  // empty: none
    int status;
  };
  const Case cases[] = {
      {"/api/fetch/a", "", 401},                            // no link
      {"/api/fetch/a?link=", "", 401},                      // an empty link
      {"/api/fetch/a?link=b:" + later, "", 401},            // another item's link
      {"/api/fetch/a?link=a:" + earlier, "", 401},          // expired
      {"/api/fetch/a?other=1&link=%61:" + later, "", 200},  // good, percent-decoded
      {"/api/fetch/a?link=a:" + earlier, kim, 200},         // a bearer token passes where the row allows
      {"/api/fetch/a?token=" + kim, "", 401},               // a query token is never a credential here
      {"/api/linked/b:" + later + "/a", "", 401},           // path link of another item
      {"/api/linked/a:" + earlier + "/a", "", 401},         // expired
      {"/api/linked/a:" + earlier + "/a", kim, 401},        // this row takes no token instead
      {"/api/linked/a:" + later + "/a", "", 200},           // good
  };
  for (const Case& c : cases) {
    http::Headers headers;
    if (!c.bearer.empty()) headers.add("Authorization", "Bearer " + c.bearer);
    const int before = *runs;
    const auto reply = linked.send("GET", c.target, headers);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << reply.body;
    EXPECT_EQ(*runs - before, c.status == 200 ? 1 : 0) << c.target;
    if (c.status == 401) {
      EXPECT_EQ(reply.body, refused) << c.target;
    }
  }
  EXPECT_THROW(
      Router().add("/x", MethodRouter().get(handler).meta(RouteMeta{.access = RouteAccess::signed_link})),
      std::logic_error)
      << "a signed-link row names its link";
}

// A row a paired device reads files on: the owner's own credentials pass as on any owner row; the
// owner's peer token passes only for a device the owner's allow-list names for reading files, and
// the handler then sees that device in the request; every other account's token is refused.
TEST_F(AccountLayerTest, APairedDeviceReadsFilesOnlyWhereTheOwnerAllowedIt) {
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 1, "username", "alex").has_value());
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto handler = [runs](http::Request& request, AppState&) -> boost::asio::awaitable<http::Response> {
    ++*runs;
    co_return http::Response::json(200, R"({"device":")" + request.context.paired_device + R"("})");
  };
  Router router;
  add_routes(router, {{.method = "GET", .path = "/files/read", .handler = handler,
                       .access = RouteAccess::owner_peer_reads}});
  TestServer reads{std::move(router), f.state};
  const auto peer_of = [&](std::string_view subject, std::string_view device) {
    return issue_device_grant_token(f.db(), nullptr, kTestSecret, {subject, device, "peer", "paired"}, f.now());
  };
  const std::string desk = peer_of("alex", "desk-b");
  const std::string phone = peer_of("alex", "phone-c");
  const std::string kims_device = peer_of("kim", "kims-laptop");
  const std::string owner_app = token_for("alex");
  const auto send = [&](const std::string& bearer) {
    http::Headers headers;
    if (bearer == "key")
      headers.add("x-sivo-local-key", std::string(kTestLocalKey));
    else if (!bearer.empty())
      headers.add("Authorization", "Bearer " + bearer);
    return reads.send("GET", "/files/read?path=x", headers);
  };
  const auto allow = [&](const std::string& list) {
    ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 1, std::string(kPeerAllowListKey), list).has_value());
  };

  struct Case {
    const char* who;
    std::string bearer;
    int status;
    std::string body;
  };
  const std::string refused = R"({"detail":"This device's owner has not allowed that device to read files here.",)"
                              R"("error":"not_allowed","ok":false})";
  const std::string unauthenticated = R"({"error":"Authentication required. Use /auth/login first.","ok":false})";
  for (const char* list : {"", R"({"desk-b": ["app_set_theme"], "phone-c": ["read_files"]})"}) {
    allow(list);
    const Case cases[] = {
        {"the owner's app", owner_app, 200, R"({"device":""})"},
        {"the owner's machine", "key", 200, R"({"device":""})"},
        {"a device without that leave", desk, 403, refused},
        {"another account's device", kims_device, 401, unauthenticated},
        {"nobody", "", 401, unauthenticated},
    };
    for (const Case& c : cases) {
      const int before = *runs;
      const auto reply = send(c.bearer);
      EXPECT_EQ(reply.status, c.status) << list << ": " << c.who << " " << reply.body;
      EXPECT_EQ(reply.body, c.body) << list << ": " << c.who;
      EXPECT_EQ(*runs - before, c.status == 200 ? 1 : 0) << list << ": " << c.who;
    }
  }
  // The device the list names reads, and the handler knows it is that device.
  const auto named = send(phone);
  EXPECT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.body, R"({"device":"phone-c"})");
  allow("not json");
  EXPECT_EQ(send(phone).status, 403) << "an unreadable list allows nothing";
}

TEST_F(AccountLayerTest, RateLimitRefusesThe601stForwardedRequestButNeverDirectLocalOnes) {
  http::Headers forwarded;
  forwarded.add("x-forwarded-for", "198.51.100.7");
  for (int i = 0; i < 600; ++i) ASSERT_NE(server.send("GET", "/", forwarded).status, 429) << i;
  auto refused = server.send("GET", "/", forwarded);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Rate limit exceeded.");
  EXPECT_EQ(refused.headers.get("retry-after").value_or(""), "10");

  http::Headers other;
  other.add("x-forwarded-for", "198.51.100.8");
  // On the node's own listener the header is anyone's to write: it names no other client (only
  // the tunnel's origin listener counts it).
  EXPECT_EQ(server.send("GET", "/", other).status, 429) << "the same loopback client";
  for (int i = 0; i < 650; ++i)
    ASSERT_NE(server.send("GET", "/").status, 429) << "direct local request " << i;

  f.clock.advance(std::chrono::seconds(60));
  EXPECT_NE(server.send("GET", "/", forwarded).status, 429) << "the window moved on";
}

}  // namespace
}  // namespace sivo::server::auth

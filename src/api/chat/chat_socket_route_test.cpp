#include "api/chat/chat_socket_route.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <nlohmann/json.hpp>

#include "db/settings_store.h"
#include "http/testing/websocket_test_client.h"
#include "server/auth/testing/auth_fixtures.h"
#include "server/auth/token_issue.h"
#include "server/auth/token_version.h"

namespace sivo::api::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using server::auth::testing::AuthFixture;
using server::auth::testing::kTestLocalKey;
using server::auth::testing::kTestSecret;
constexpr std::chrono::seconds kLimit{10};

struct QueryCase {
  const char* query;
  std::optional<int64_t> cid;
  bool web;
  std::optional<std::string> tz;
  std::optional<double> lat;
  std::optional<double> lon;
  bool location_given;
};

TEST(ChatSocketQuery, ReadsTheConnectionValues) {
  const std::vector<QueryCase> cases = {
      {"", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, false},
      {"cid=abc", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, false},
      {"cid=0", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, false},
      {"cid=-4", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, false},
      {"cid=%2012%20", 12, false, std::nullopt, std::nullopt, std::nullopt, false},
      {"web=off", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, false},
      {"web=0", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, false},
      {"web=", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, false},
      {"web=FALSE", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, false},
      {"web=yes", std::nullopt, true, std::nullopt, std::nullopt, std::nullopt, false},
      {"web=1", std::nullopt, true, std::nullopt, std::nullopt, std::nullopt, false},
      {"tz=%20Europe%2FBerlin%20", std::nullopt, false, "Europe/Berlin", std::nullopt, std::nullopt, false},
      {"tz=%20%20", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, false},
      {"lat=91&lon=10", std::nullopt, false, std::nullopt, std::nullopt, 10.0, true},
      {"lat=45", std::nullopt, false, std::nullopt, 45.0, std::nullopt, false},
      {"lat=-90&lon=180", std::nullopt, false, std::nullopt, -90.0, 180.0, true},
      {"lat=nan&lon=-180.5", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, true},
      {"lat=%2052.5%20&lon=13.4", std::nullopt, false, std::nullopt, 52.5, 13.4, true},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.query);
    const sivo::chat::ChatSocketParams p = read_chat_socket_query(c.query);
    EXPECT_EQ(p.conversation_id, c.cid);
    EXPECT_EQ(p.web, c.web);
    EXPECT_EQ(p.time_zone, c.tz);
    EXPECT_EQ(p.latitude, c.lat);
    EXPECT_EQ(p.longitude, c.lon);
    EXPECT_EQ(p.location_given, c.location_given);
    EXPECT_FALSE(p.access_token);
  }
}

// The chat socket routes behind the real layer stack, over sessions whose turns are not run.
struct SocketRouteServer : AuthFixture {
  std::shared_ptr<sivo::chat::ChatSessionServices> services =
      std::make_shared<sivo::chat::ChatSessionServices>(*sivo::chat::default_chat_session_services());
  std::unique_ptr<server::testing::TestServer> server;
  // Declared after the server, so it is joined before the server goes: a session's unfinished
  // database work resumes on the server's io_context, which must still be there then.
  http::BlockingPool session_blocking{"sivo-test-block", 1 << 20, 4, {}};

  SocketRouteServer() {
    state->blocking_pool = &session_blocking;
    services->run_turn = nullptr;
    services->save_session_kv_slot = nullptr;
    services->build_system_prompt =
        [](server::AppState&, const RequestContext&) -> asio::awaitable<std::string> { co_return "system"; };
    // The device has an account name, so another subject is another account.
    EXPECT_TRUE(db::upsert_setting(db(), nullptr, 1, "username", "owner"));
    server::Router router;
    server::add_routes(router, chat_socket_routes(services));
    server = std::make_unique<server::testing::TestServer>(std::move(router), state);
  }
  std::string token_for(std::string_view subject) {
    return server::auth::issue_subject_token(db(), kTestSecret, subject, now());
  }
  http::testing::WebSocketConnectResult connect(const std::string& target, http::Headers headers = {}) {
    return http::testing::connect_websocket(server->port(), target, headers);
  }
};

http::Headers with_header(std::string name, std::string value) {
  http::Headers h;
  h.add(std::move(name), std::move(value));
  return h;
}

struct AccessCase {
  const char* name;
  std::string target;
  http::Headers headers;
  int status;
};

TEST(ChatSocketRoute, TheUpgradeNeedsAValidTokenOrTheLocalKey) {
  SocketRouteServer s;
  const std::string good = s.token_for("owner");
  http::Headers forwarded = with_header("x-sivo-local-key", std::string(kTestLocalKey));
  forwarded.add("X-Forwarded-For", "203.0.113.9");
  http::Headers empty_bearer = with_header("Authorization", "Bearer ");
  http::Headers foreign = with_header("x-sivo-local-key", std::string(kTestLocalKey));
  foreign.add("Origin", "http://evil.example");
  const std::vector<AccessCase> cases = {
      {"loopback without anything", "/api/chat/ws", {}, 401},
      {"local key", "/api/chat/ws", with_header("x-sivo-local-key", std::string(kTestLocalKey)), 101},
      {"wrong local key", "/api/chat/ws", with_header("x-sivo-local-key", "not-the-key"), 401},
      {"forwarded local request", "/api/chat/ws", forwarded, 401},
      {"bearer token", "/chat/ws", with_header("Authorization", "Bearer " + good), 101},
      {"bad bearer token", "/api/chat/ws", with_header("Authorization", "Bearer nonsense"), 401},
      {"query token", "/api/chat/ws?token=" + good, {}, 101},
      {"empty bearer with a query token", "/api/chat/ws?token=" + good, empty_bearer, 101},
      {"bad query token", "/api/chat/ws?token=nonsense", {}, 401},
      {"blank query token with the local key", "/api/chat/ws?token=%20%20",
       with_header("x-sivo-local-key", std::string(kTestLocalKey)), 401},
      {"foreign origin", "/api/chat/ws", foreign, 403},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = s.connect(c.target, c.headers);
    EXPECT_EQ(result.status, c.status) << result.error;
    if (c.status == 401) {
      EXPECT_EQ(result.body, "Authentication required");
    }
    if (result.client) result.client->close();
  }
}

TEST(ChatSocketRoute, APlainGetIsNoUpgrade) {
  SocketRouteServer s;
  http::Headers headers = with_header("x-sivo-local-key", std::string(kTestLocalKey));
  auto r = s.server->send("GET", "/api/chat/ws", headers);
  EXPECT_EQ(r.status, 426);
}

TEST(ChatSocketRoute, TheSessionRunsForTheTokensAccount) {
  SocketRouteServer s;
  auto result = s.connect("/api/chat/ws?token=" + s.token_for("second"));
  ASSERT_EQ(result.status, 101) << result.error;
  ASSERT_TRUE(result.client->send_json({{"type", "set_autonomy"}, {"level", 4}}));
  auto notice = result.client->read_json(kLimit);
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["message"], "Autonomy level set to 4");
  RequestContext second;
  second.account_id = 2;
  EXPECT_EQ(db::get_setting(s.db(), &second, 2, "autonomy_level"), "4");
  EXPECT_EQ(db::get_setting(s.db(), nullptr, 1, "autonomy_level"), std::nullopt);
  result.client->close();
}

// A frame of the given size in bytes that the session reads as a keep-alive.
std::string keep_alive_of_size(size_t size) {
  const std::string head = R"({"type":"warmup","pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(ChatSocketRoute, AMessageOfExactlyTenMebibytesIsReadAndOneByteMoreEndsTheSession) {
  SocketRouteServer s;
  auto result = s.connect("/api/chat/ws", with_header("x-sivo-local-key", std::string(kTestLocalKey)));
  ASSERT_EQ(result.status, 101) << result.error;
  auto& client = *result.client;
  ASSERT_TRUE(client.send_text(keep_alive_of_size(10'485'760)));
  ASSERT_TRUE(client.send_json({{"type", "voice_end"}}));
  // Ten mebibytes are read and parsed before the next frame's answer: on a loaded machine that
  // takes longer than the other tests' answers, so these reads may wait longer (they end as soon
  // as the answer comes).
  constexpr std::chrono::seconds kLargeFrameLimit{60};
  EXPECT_EQ(client.read_json(kLargeFrameLimit), (json{{"type", "voice_ended"}}));
  ASSERT_TRUE(client.send_text(keep_alive_of_size(10'485'761)));
  EXPECT_EQ(client.read_json(kLargeFrameLimit),
            (json{{"type", "error"}, {"content", "WebSocket message too large"}}));
  EXPECT_TRUE(client.wait_closed(kLargeFrameLimit));
}

TEST(ChatSocketRoute, ARevokedTokenEndsTheSessionWithTheSignedOutError) {
  SocketRouteServer s;
  auto result = s.connect("/api/chat/ws", with_header("Authorization", "Bearer " + s.token_for("owner")));
  ASSERT_EQ(result.status, 101) << result.error;
  auto& client = *result.client;
  ASSERT_TRUE(client.send_json({{"type", "voice_end"}}));
  ASSERT_EQ(client.read_json(kLimit), (json{{"type", "voice_ended"}}));
  // Signing out everywhere moves the token version on: the token no longer verifies.
  server::auth::bump_token_version(s.db());
  ASSERT_TRUE(client.send_json({{"type", "voice_end"}}));
  auto error = client.read_json(kLimit);
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["code"], "grant_revoked");
  EXPECT_TRUE(client.wait_closed(kLimit));
}

}  // namespace
}  // namespace sivo::api::chat

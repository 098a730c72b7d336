// Signing in to the built binary: with the one-time link the node prints at start, and with a
// password, then calling a protected route with the token. Without either, a loopback client is
// not the owner. A further account registered on the owner's machine is an account of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;

// POST of a JSON body; the status (0 when the exchange failed) and the body of the answer.
std::pair<int, std::string> post_json(uint16_t port, const std::string& path, const std::string& body) {
  auto reply = http_send(port, "POST", path, {{"Content-Type", "application/json"}}, body);
  return reply ? std::pair{reply->status, reply->body} : std::pair{0, std::string()};
}

TEST(SignIn, PrintedLinkAndPasswordGiveTokensForProtectedRoutes) {
  TempDir work;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node.output();
  const std::string output = node.output();
  const std::string key = sign_in_key(output);
  ASSERT_FALSE(key.empty()) << output;
  const std::string path = "/auth/auto?key=" + key;

  // Locality alone proves nothing.
  auto anonymous = http_request(port, "GET", "/auth/me", {});
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(http_request(port, "GET", "/auth/auto", {})->status, 401);

  auto auto_login = http_request(port, "GET", path, {});
  ASSERT_TRUE(auto_login.has_value());
  ASSERT_EQ(auto_login->status, 200) << auto_login->body;
  const std::string link_token = nlohmann::json::parse(auto_login->body)["access_token"];
  auto me = http_request(port, "GET", "/auth/me", {{"Authorization", "Bearer " + link_token}});
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(nlohmann::json::parse(me->body)["username"], "owner");

  const std::string credentials = R"({"username":"alex","password":"a long pass phrase"})";
  auto registered = post_json(port, "/auth/register", credentials);
  ASSERT_EQ(registered.first, 201) << registered.second;
  auto login = post_json(port, "/auth/login", credentials);
  ASSERT_EQ(login.first, 200) << login.second;
  const std::string token = nlohmann::json::parse(login.second)["token"];

  auto users = http_request(port, "GET", "/auth/users", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(users.has_value());
  EXPECT_EQ(nlohmann::json::parse(users->body)[0]["username"], "alex");
  auto out = http_request(port, "POST", "/auth/logout-all", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(http_request(port, "GET", "/auth/me", {{"Authorization", "Bearer " + token}})->status, 401);

  EXPECT_EQ(output.find("a long pass phrase"), std::string::npos);
  EXPECT_EQ(node.output().find(token), std::string::npos) << "tokens never reach the log";
}

TEST(SignIn, AFurtherAccountNeverTakesTheOwnersPlace) {
  TempDir work;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node.output();
  const std::string key = sign_in_key(node.output());
  ASSERT_FALSE(key.empty()) << node.output();

  // One request with a JSON body when given; the status and the parsed answer.
  auto call = [&](const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> headers, const std::string& body = "") {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send(port, method, path, headers, body);
    return reply ? std::pair{reply->status, nlohmann::json::parse(reply->body, nullptr, false)}
                 : std::pair{0, nlohmann::json()};
  };
  auto bearer = [](const std::string& token) {
    return std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + token}};
  };

  auto owner = call("POST", "/auth/register", {}, R"({"username":"alex","password":"owners long phrase"})");
  ASSERT_EQ(owner.first, 201) << owner.second;
  EXPECT_EQ(owner.second["id"], 1);
  const std::string alex = owner.second["token"];
  auto created = call("POST", "/api/conversations", bearer(alex), R"({"title":"Trip to Lisbon"})");
  ASSERT_EQ(created.first, 200) << created.second;
  const std::string trip = "/api/conversations/" + std::to_string(created.second["id"].get<int64_t>());

  auto further = call("POST", "/auth/register", {{"x-sivo-local-key", key}},
                      R"({"username":"kim","password":"kims own long phrase"})");
  ASSERT_EQ(further.first, 201) << further.second;
  const int64_t kim_id = further.second["id"];
  EXPECT_GT(kim_id, 1);
  const std::string kim = further.second["token"];

  // Kim sees nothing of the owner's and is told she is not the owner.
  EXPECT_EQ(call("GET", "/api/conversations", bearer(kim)).second, nlohmann::json::array());
  EXPECT_EQ(call("GET", trip, bearer(kim)).first, 404);
  EXPECT_EQ(call("GET", "/auth/me", bearer(kim)).second["id"], kim_id);
  const auto kims_view = call("GET", "/accounts/me", bearer(kim)).second;
  EXPECT_EQ(kims_view["account_type"], "member");
  EXPECT_EQ(kims_view["id"], kim_id);

  // The owner keeps account 1 and her conversation.
  const auto me = call("GET", "/auth/me", bearer(alex)).second;
  EXPECT_EQ(me["id"], 1);
  EXPECT_EQ(me["username"], "alex");
  const auto list = call("GET", "/api/conversations", bearer(alex)).second;
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["title"], "Trip to Lisbon");

  // Kim signing out everywhere ends her sessions only.
  EXPECT_EQ(call("POST", "/auth/logout-all", bearer(kim)).first, 200);
  EXPECT_EQ(call("GET", "/auth/me", bearer(kim)).first, 401);
  EXPECT_EQ(call("GET", trip, bearer(alex)).first, 200);
}

}  // namespace
}  // namespace sivo::e2e

// Signing in to the built binary: with the one-time link the node prints at start, and with a
// password, then calling a protected route with the token. Without either, a loopback client is
// not the owner.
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
  NodeProcess node({{"SIVO_HEADLESS", "1"},
                    {"SIVO_APP_DATA_DIR", (work.path() / "data").string()},
                    {"SIVO_SERVER_PORT", std::to_string(port)},
                    {"SIVO_BIND_TAILSCALE", "0"}},
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node.output();
  std::smatch link;
  const std::string output = node.output();
  ASSERT_TRUE(std::regex_search(output, link, std::regex(R"(/auth/auto\?key=([0-9a-f]{64}))"))) << output;
  const std::string path = "/auth/auto?key=" + link[1].str();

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

}  // namespace
}  // namespace sivo::e2e

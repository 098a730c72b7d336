// The access rules of the built binary that a client on this machine meets: a loopback client is
// nobody without the local key or a token, the key counts only on a direct request, sockets and
// writes from foreign pages are refused, a password change retires every earlier token, and
// neither tokens, passwords nor the signing secret reach the node's output.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

nlohmann::json body_of(const std::optional<HttpReply>& reply) {
  return reply ? nlohmann::json::parse(reply->body, nullptr, false) : nlohmann::json();
}

class AccessRules : public ::testing::Test {
 protected:
  TempDir work;
  uint16_t port = free_port();
  NodeProcess node{headless_node_env(work.path() / "data", port), work.path()};

  std::optional<HttpReply> send(const std::string& method, const std::string& path, Headers headers,
                                const std::string& body = "") {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return http_send(port, method, path, headers, body);
  }
  static Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
};

TEST_F(AccessRules, LoopbackIsNobodyAndPasswordChangeRetiresTokens) {
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node.output();
  const std::string start_output = node.output();
  const std::string key = sign_in_key(start_output);
  ASSERT_FALSE(key.empty());
  const std::string own_origin = "http://127.0.0.1:" + std::to_string(port);

  const std::string first_password = "first long phrase 1";
  auto registered =
      send("POST", "/auth/register", {}, R"({"username":"alex","password":")" + first_password + R"("})");
  ASSERT_TRUE(registered && registered->status == 201) << (registered ? registered->body : "no answer");
  const std::string first_token = body_of(registered)["token"];

  // Who a request is, decided by the node for requests from this very machine.
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    Headers headers;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"owner-only write without credentials", "POST", "/auth/create-user", {}, R"({"username":"kim"})", 401},
      {"second owner from plain loopback",
       "POST",
       "/auth/register",
       {},
       R"({"username":"mallory","password":"mallory long pass"})",
       403},
      {"local key passes the ownership test",
       "POST",
       "/auth/register",
       {{"x-sivo-local-key", key}},
       R"({"username":"alex","password":"another long pass"})",
       409},
      {"key through a proxy",
       "GET",
       "/auth/auto",
       {{"x-sivo-local-key", key}, {"X-Forwarded-For", "203.0.113.5"}},
       "",
       401},
      {"link key through a proxy", "GET", "/auth/auto?key=" + key, {{"X-Real-IP", "127.0.0.1"}}, "", 401},
      {"wrong link key", "GET", "/auth/auto?key=" + std::string(64, '0'), {}, "", 401},
      {"socket from a foreign page",
       "GET",
       "/api/chat/ws",
       {{"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Sec-WebSocket-Version", "13"},
        {"Origin", "https://attacker.example"}},
       "",
       403},
      {"write from a foreign page with a token",
       "POST",
       "/auth/create-user",
       {{"Authorization", "Bearer " + first_token}, {"Origin", "https://attacker.example"}},
       R"({"username":"kim"})",
       403},
  };
  for (const auto& c : cases) {
    const auto reply = send(c.method, c.path, c.headers, c.body);
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
  }
  const auto users = send("GET", "/auth/users", {});
  EXPECT_EQ(body_of(users), (nlohmann::json{{"error", "Authentication required. Use /auth/login first."}}))
      << "plain loopback sees no user list";
  // The same socket request from the node's own page passes the origin check.
  const auto own_socket = send("GET", "/api/chat/ws",
                               {{"Upgrade", "websocket"},
                                {"Connection", "Upgrade"},
                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                {"Sec-WebSocket-Version", "13"},
                                {"Origin", own_origin}});
  ASSERT_TRUE(own_socket.has_value());
  EXPECT_NE(own_socket->status, 403);
  EXPECT_EQ(body_of(send("POST", "/auth/create-user", bearer(first_token), R"({"username":"kim"})"))["ok"],
            true);

  // A password change signs out every earlier session and hands back a token that works.
  const std::string second_password = "second long phrase 2";
  const auto changed =
      send("POST", "/auth/change-password", bearer(first_token),
           R"({"current_password":")" + first_password + R"(","new_password":")" + second_password + R"("})");
  ASSERT_TRUE(changed.has_value());
  ASSERT_EQ(body_of(changed)["ok"], true) << changed->body;
  const std::string second_token = body_of(changed)["token"];
  EXPECT_EQ(send("GET", "/auth/me", bearer(first_token))->status, 401);
  const auto me = send("GET", "/auth/me", bearer(second_token));
  EXPECT_EQ(body_of(me)["username"], "alex");
  EXPECT_EQ(send("POST", "/auth/login", {}, R"({"username":"alex","password":")" + first_password + R"("})")
                ->status,
            401);
  const auto login =
      send("POST", "/auth/login", {}, R"({"username":"alex","password":")" + second_password + R"("})");
  ASSERT_EQ(login->status, 200) << login->body;
  const std::string third_token = body_of(login)["token"];

  // The node's output never holds a token, a password or the signing secret; the local key only
  // in the one sign-in line printed at start.
  std::string secret;
  std::ifstream(work.path() / "data" / "jwt_secret") >> secret;
  ASSERT_FALSE(secret.empty());
  const std::string output = node.output();
  for (const std::string& value :
       {first_token, second_token, third_token, first_password, second_password, secret})
    EXPECT_EQ(output.find(value), std::string::npos) << "leaked: " << value.substr(0, 12) << "...";
  EXPECT_EQ(count_of(output, key), 1u);
}

}  // namespace
}  // namespace sivo::e2e

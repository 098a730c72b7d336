// Sub-accounts, invites and account import through the built binary: the owner makes a
// sub-account with a password, which signs in, sees none of the owner's sub-accounts and cannot
// make any; an invite joins once; an account confirmed by a discovery service on an owned device
// is an account of its own and leaves the device's account name alone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/testing/stub_http_server.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct AccountsNode {
  uint16_t port;
  // The status and the parsed answer of one request with an optional JSON body.
  std::pair<int, nlohmann::json> call(const std::string& method, const std::string& path, Headers headers,
                                      const std::string& body = "") const {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send(port, method, path, headers, body);
    return reply ? std::pair{reply->status, nlohmann::json::parse(reply->body, nullptr, false)}
                 : std::pair{0, nlohmann::json()};
  }
  static Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
};

TEST(SubAccounts, ASubAccountSignsInSeesNothingOfTheOwnersAndMakesNoOthers) {
  TempDir work;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node.output();
  const AccountsNode n{port};

  auto owner = n.call("POST", "/auth/register", {}, R"({"username":"alex","password":"owners long phrase"})");
  ASSERT_EQ(owner.first, 201) << owner.second;
  const std::string alex = owner.second["token"];

  auto made =
      n.call("POST", "/accounts/sub", n.bearer(alex), R"({"username":"robin","password":"robins phrase 1"})");
  ASSERT_EQ(made.first, 200);
  ASSERT_EQ(made.second["ok"], true) << made.second;

  auto login = n.call("POST", "/auth/login", {}, R"({"username":"robin","password":"robins phrase 1"})");
  ASSERT_EQ(login.first, 200) << login.second;
  const std::string robin = login.second["token"];
  EXPECT_EQ(n.call("GET", "/auth/me", n.bearer(robin)).second["id"], made.second["id"]);
  EXPECT_EQ(n.call("GET", "/accounts/sub", n.bearer(robin)).second["sub_accounts"], nlohmann::json::array());
  EXPECT_EQ(n.call("GET", "/api/sub-accounts", n.bearer(robin)).second, nlohmann::json::array());
  EXPECT_EQ(n.call("GET", "/accounts/sub", n.bearer(alex)).second["sub_accounts"].size(), 1u);

  auto refused = n.call("POST", "/accounts/sub", n.bearer(robin), R"({"username":"robins_friend"})");
  EXPECT_EQ(refused.second["ok"], false);
  auto refused_api = n.call("POST", "/api/sub-accounts", n.bearer(robin), R"({"username":"robins_friend"})");
  EXPECT_TRUE(refused_api.second.contains("error")) << refused_api.second;
  EXPECT_EQ(n.call("GET", "/accounts/sub", n.bearer(alex)).second["sub_accounts"].size(), 1u);

  // An invite of the owner joins once; the second join with it is refused.
  auto invite = n.call("POST", "/accounts/invite", n.bearer(alex), R"({"display_name":"Sam"})");
  ASSERT_EQ(invite.second["ok"], true) << invite.second;
  const std::string token = invite.second["invite"]["token"];
  auto first = n.call("POST", "/accounts/join", {},
                      R"({"invite_token":")" + token + R"(","username":"sam","password":"sams phrase 12"})");
  EXPECT_EQ(first.second["ok"], true) << first.second;
  auto second =
      n.call("POST", "/accounts/join", {},
             R"({"invite_token":")" + token + R"(","username":"sam2","password":"sams phrase 12"})");
  EXPECT_EQ(second.second["error"], "invite not found");
  auto sam = n.call("POST", "/auth/login", {}, R"({"username":"sam","password":"sams phrase 12"})");
  EXPECT_EQ(sam.first, 200) << sam.second;
  EXPECT_EQ(n.call("GET", "/accounts/sub", n.bearer(alex)).second["sub_accounts"].size(), 2u);

  // The sub-account sees none of the owner's devices; the owner takes a grant back and its token
  // is refused at its next request.
  EXPECT_EQ(n.call("GET", "/api/devices", n.bearer(robin)).second, nlohmann::json::array());
  EXPECT_EQ(n.call("GET", "/api/devices/grants", n.bearer(robin)).first, 401);
  // A second later, so the new grant is the newest of the list.
  std::this_thread::sleep_for(1100ms);
  auto again = n.call("POST", "/auth/login", {}, R"({"username":"alex","password":"owners long phrase"})");
  const std::string phone = again.second["token"];
  ASSERT_EQ(n.call("GET", "/auth/me", n.bearer(phone)).first, 200);
  const auto grants = n.call("GET", "/api/devices/grants", n.bearer(alex)).second["grants"];
  ASSERT_FALSE(grants.empty()) << grants;
  auto revoked = n.call("POST", "/api/devices/revoke", n.bearer(alex),
                        R"({"grant_id":")" + grants[0]["grant_id"].get<std::string>() + R"("})");
  EXPECT_EQ(revoked.second["revoked"], 1) << revoked.second;
  EXPECT_EQ(n.call("GET", "/auth/me", n.bearer(phone)).first, 401);
  EXPECT_EQ(n.call("GET", "/auth/me", n.bearer(alex)).first, 200);

  // The sub-account removes its data from this device; the owner's rows stay.
  ASSERT_EQ(n.call("POST", "/api/conversations", n.bearer(alex), R"({"title":"Owners trip"})").first, 200);
  ASSERT_EQ(n.call("POST", "/api/conversations", n.bearer(robin), R"({"title":"Robins homework"})").first,
            200);
  auto removed = n.call("POST", "/api/account/delete-from-device", n.bearer(robin), R"({"confirm":true})");
  ASSERT_EQ(removed.first, 200) << removed.second;
  EXPECT_EQ(removed.second["deleted"], true);
  EXPECT_EQ(removed.second["counts"]["conversations"], 1);
  EXPECT_EQ(n.call("GET", "/auth/me", n.bearer(robin)).first, 401);
  const auto owners = n.call("GET", "/api/conversations", n.bearer(alex)).second;
  ASSERT_EQ(owners.size(), 1u) << owners;
  EXPECT_EQ(owners[0]["title"], "Owners trip");
  EXPECT_EQ(n.call("GET", "/accounts/sub", n.bearer(alex)).second["sub_accounts"].size(), 1u);
}

TEST(SubAccounts, ARemoteImportOnAnOwnedDeviceLeavesTheAccountNameAlone) {
  sivo::testing::StubHttpServer finder(
      [](const sivo::testing::StubRequest& request, sivo::testing::StubConnection& c) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        const bool right = body.is_object() && body.value("password", "") == "finder phrase 1";
        if (right)
          c.send_response(200, "application/json", R"({"token":"disc-token","devices":[]})");
        else
          c.send_response(401, "application/json", R"({"detail":"Invalid credentials"})");
      });
  TempDir work;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port, 0, {{"SIVO_DISCOVERY_URL", finder.url()}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node.output();
  const AccountsNode n{port};
  auto owner = n.call("POST", "/auth/register", {}, R"({"username":"alex","password":"owners long phrase"})");
  ASSERT_EQ(owner.first, 201) << owner.second;
  const std::string alex = owner.second["token"];

  // A wrong password answered 401 with a detail is no sign-in.
  auto wrong = n.call("POST", "/auth/login", {}, R"({"username":"remote","password":"wrong phrase 1"})");
  EXPECT_EQ(wrong.first, 401) << wrong.second;
  auto right = n.call("POST", "/auth/login", {}, R"({"username":"remote","password":"finder phrase 1"})");
  ASSERT_EQ(right.first, 200) << right.second;
  EXPECT_EQ(right.second["imported_from_account"], true);
  const std::string remote = right.second["token"];
  EXPECT_GT(n.call("GET", "/auth/me", n.bearer(remote)).second["id"].get<int64_t>(), 1);
  EXPECT_EQ(n.call("GET", "/auth/me", n.bearer(alex)).second["username"], "alex");
  EXPECT_EQ(n.call("GET", "/accounts/me", n.bearer(remote)).second["account_type"], "member");
}

}  // namespace
}  // namespace sivo::e2e

// The rules between the accounts of one node, through the built binary: the owner cannot take
// another account's name (and with it that account's rows), only the owner makes accounts and
// every way of making one applies the registration's name rule, a device row is its account's,
// owner-only routes refuse every other account, two accounts share one organisation, stored lists
// and fields keep their caps, and an origin of another port is trusted only once the owner names it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A node with an owner (alex, registered first) and further accounts registered from the owner's
// machine, each signed in with its own token.
class AccountRules : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.emplace(env(), work_.path());
    ASSERT_TRUE(node_->wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node_->output();
    key_ = read_local_key(data_);
    ASSERT_FALSE(key_.empty());
    owner_ = register_account("alex", {});
    ASSERT_FALSE(owner_.empty());
  }

  // The knowledge base lies in the test's folder too.
  std::map<std::string, std::string> env() const {
    return headless_node_env(data_, port_, 0, {{"SIVO_BRAIN_DIR", (work_.path() / "brain").string()}});
  }

  // Registers `name` (the local key once the device has an owner) and signs it in.
  std::string register_account(const std::string& name, Headers headers) {
    const std::string credentials = json{{"username", name}, {"password", name + " long phrase 1"}}.dump();
    auto made = call("POST", "/auth/register", std::move(headers), credentials);
    if (made.first != 201) return {};
    auto login = call("POST", "/auth/login", {}, credentials);
    return login.first == 200 ? login.second.value("token", "") : "";
  }

  std::pair<int, json> call(const std::string& method, const std::string& path, Headers headers,
                            const std::string& body = "") {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send(port_, method, path, headers, body);
    return reply ? std::pair{reply->status, json::parse(reply->body, nullptr, false)} : std::pair{0, json()};
  }
  static Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  Headers keyed() const { return {{"x-sivo-local-key", key_}}; }
  std::vector<std::string> titles(const std::string& token) {
    std::vector<std::string> out;
    for (const auto& c : call("GET", "/api/conversations", bearer(token)).second) out.push_back(c["title"]);
    return out;
  }

  TempDir work_;
  std::filesystem::path data_ = work_.path() / "data";
  uint16_t port_ = free_port();
  std::optional<NodeProcess> node_;
  std::string key_;
  std::string owner_;
};

TEST_F(AccountRules, TheOwnerCannotTakeAnotherAccountsName) {
  const std::string bob = register_account("bob", keyed());
  ASSERT_FALSE(bob.empty());
  ASSERT_EQ(call("POST", "/api/conversations", bearer(bob), R"({"title":"Bobs plans"})").first, 200);
  ASSERT_EQ(call("POST", "/api/conversations", bearer(owner_), R"({"title":"Alexs plans"})").first, 200);
  // Registration folds letter case: a second spelling of bob is bob.
  EXPECT_EQ(
      call("POST", "/auth/register", keyed(), R"({"username":"Bob","password":"another long phrase"})").first,
      409);

  for (const char* taken : {"bob", "BOB", "Bob"}) {
    auto renamed =
        call("POST", "/auth/change-username", bearer(owner_), json{{"new_username", taken}}.dump());
    EXPECT_EQ(renamed.first, 409) << taken << " " << renamed.second;
    EXPECT_EQ(renamed.second["ok"], false) << taken;
  }
  // Each token still reads its own account's rows, and only those.
  EXPECT_EQ(titles(bob), std::vector<std::string>{"Bobs plans"});
  EXPECT_EQ(titles(owner_), std::vector<std::string>{"Alexs plans"});
  EXPECT_EQ(call("GET", "/auth/me", bearer(bob)).second["username"], "bob");
  EXPECT_NE(call("GET", "/auth/me", bearer(bob)).second["id"], 1);
  // A free name is the owner's to take.
  EXPECT_EQ(call("POST", "/auth/change-username", bearer(owner_), R"({"new_username":"alexandra"})").first,
            200);
  EXPECT_EQ(titles(bob), std::vector<std::string>{"Bobs plans"});
}

TEST_F(AccountRules, OnlyTheOwnerMakesAccountsUnderTheOneNameRule) {
  auto made =
      call("POST", "/accounts/sub", bearer(owner_), R"({"username":"robin","password":"robins phrase 1"})");
  ASSERT_EQ(made.second["ok"], true) << made.second;
  auto login = call("POST", "/auth/login", {}, R"({"username":"robin","password":"robins phrase 1"})");
  ASSERT_EQ(login.first, 200);
  const std::string robin = login.second["token"];

  // The sub-account hands out no invitation, and the owner's invitation redeemed under the
  // sub-account's token makes nothing.
  auto own_invite = call("POST", "/accounts/invite", bearer(robin), "{}");
  EXPECT_EQ(own_invite.second["ok"], false) << own_invite.second;
  EXPECT_EQ(own_invite.second["error"], "Only the owner of this device can create accounts.");
  auto invite = call("POST", "/accounts/invite", bearer(owner_), "{}");
  ASSERT_EQ(invite.second["ok"], true) << invite.second;
  const std::string token = invite.second["invite"]["token"];
  const auto join = [&](const std::string& name, Headers headers) {
    return call("POST", "/accounts/join", std::move(headers),
                json{{"invite_token", token}, {"username", name}, {"password", "joiners phrase 1"}}.dump());
  };
  auto under_robin = join("robins_friend", bearer(robin));
  EXPECT_EQ(under_robin.second["ok"], false) << under_robin.second;
  EXPECT_EQ(under_robin.second["error"], "Only the owner of this device can create accounts.");
  EXPECT_EQ(
      call("POST", "/auth/login", {}, R"({"username":"robins_friend","password":"joiners phrase 1"})").first,
      401);

  // The registration's name rule, for every way.
  const std::string long_name(170000, 'a');
  for (const std::string& name : {std::string("ALEX"), std::string("Robin"), std::string("kim\x01"),
                                  std::string("<b>kim</b>"), long_name}) {
    const bool taken = name == "ALEX" || name == "Robin";
    auto joined = join(name, {});
    EXPECT_EQ(joined.second["ok"], false) << name.substr(0, 20);
    auto sub = call("POST", "/accounts/sub", bearer(owner_), json{{"username", name}}.dump());
    EXPECT_EQ(sub.second["ok"], false) << name.substr(0, 20);
    auto api = call("POST", "/api/sub-accounts", bearer(owner_), json{{"username", name}}.dump());
    EXPECT_TRUE(api.second.contains("error")) << name.substr(0, 20) << api.second;
    if (!taken) {
      EXPECT_EQ(joined.second["error"], "Username must be 3-20 characters: letters, numbers, or underscore.");
      EXPECT_EQ(sub.second["error"], "Username must be 3-20 characters: letters, numbers, or underscore.");
    }
  }
  // The invitation is still open and makes an account of a fresh, well-formed name.
  auto joined = join("sam", {});
  EXPECT_EQ(joined.second["ok"], true) << joined.second;
  EXPECT_EQ(call("GET", "/accounts/sub", bearer(owner_)).second["sub_accounts"].size(), 2u);
}

TEST_F(AccountRules, DeviceRowsAreTheirAccountsAndOwnerRoutesTheOwners) {
  const std::string bob = register_account("bob", keyed());
  ASSERT_FALSE(bob.empty());
  auto health = health_report(port_);
  ASSERT_TRUE(health);
  const std::string own_id = json::parse(health->body)["device_id"];
  ASSERT_FALSE(own_id.empty());

  EXPECT_EQ(
      call("POST", "/api/devices/register", bearer(owner_), R"({"device_id":"alexs-laptop","name":"Laptop"})")
          .second["ok"],
      true);
  auto taken =
      call("POST", "/api/devices/register", bearer(bob), R"({"device_id":"alexs-laptop","name":"Mine"})");
  EXPECT_EQ(taken.first, 403) << taken.second;
  auto node_row = call("POST", "/api/devices/register", bearer(bob),
                       json{{"device_id", own_id}, {"name", "Mine"}}.dump());
  EXPECT_EQ(node_row.first, 403) << node_row.second;
  const auto names =
      read_node_column(data_ / "sivora.db", "SELECT name FROM devices WHERE device_id = 'alexs-laptop'");
  EXPECT_EQ(names, std::vector<std::string>{"Laptop"});
  const auto own = read_node_column(
      data_ / "sivora.db", "SELECT user_id || ':' || name FROM devices WHERE device_id = '" + own_id + "'");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].substr(0, 2), "1:") << own[0];
  EXPECT_NE(own[0], "1:Mine");
  // A device name past the device list's 64 characters is refused, not stored.
  auto long_name = call("POST", "/api/devices/register", bearer(bob),
                        json{{"device_id", "bobs-phone"}, {"name", std::string(170000, 'x')}}.dump());
  EXPECT_EQ(long_name.first, 400) << long_name.second;
  EXPECT_EQ(call("POST", "/api/devices/register", bearer(bob), R"({"device_id":"bobs-phone","name":"Phone"})")
                .second["ok"],
            true);

  // Owner-only routes answer every other account 403 before their handlers run.
  for (const char* path : {"/api/doctor/fix", "/api/database/retry-open", "/api/engine/restart"}) {
    auto refused = call("POST", path, bearer(bob), "{}");
    EXPECT_EQ(refused.first, 403) << path << " " << refused.second;
    EXPECT_EQ(refused.second, (json{{"error", "Only the owner of this device can do this."}, {"ok", false}}))
        << path;
  }
  EXPECT_NE(call("POST", "/api/engine/restart", bearer(owner_), "{}").first, 403);
}

// A capture of the screen and the facts of the host (its figures, processes, services, self-check,
// the media every account generated, the tunnel's address) are the owner's: a second account and a
// sub-account are refused with 403 before any handler runs, a request without a credential with
// 401, and the owner passes.
TEST_F(AccountRules, ScreenCapturesAndHostFactsAreTheOwnersAlone) {
  const std::string bob = register_account("bob", keyed());
  ASSERT_FALSE(bob.empty());
  auto made =
      call("POST", "/accounts/sub", bearer(owner_), R"({"username":"robin","password":"robins phrase 1"})");
  ASSERT_EQ(made.second["ok"], true) << made.second;
  auto login = call("POST", "/auth/login", {}, R"({"username":"robin","password":"robins phrase 1"})");
  ASSERT_EQ(login.first, 200) << login.second;
  const std::string robin = login.second.value("token", "");
  ASSERT_FALSE(robin.empty());

  struct Case {
    const char* method;
    const char* path;
    const char* body;
  };
  // The owner's screen test is forced: it answers with its sample offer, no display needed.
  const Case cases[] = {
      {"POST", "/api/screen-awareness/test", R"({"force":true})"},
      {"GET", "/api/system/info", ""},
      {"GET", "/api/system", ""},
      {"GET", "/system/info", ""},
      {"GET", "/api/swarm/system", ""},
      {"GET", "/system", ""},
      {"GET", "/system/processes", ""},
      {"GET", "/api/service/status", ""},
      {"GET", "/api/doctor", ""},
      {"GET", "/api/media/outputs", ""},
      {"GET", "/api/tunnel/status", ""},
      {"POST", "/settings/domain/test", "{}"},
  };
  for (const Case& c : cases) {
    for (const std::string& other : {bob, robin}) {
      auto refused = call(c.method, c.path, bearer(other), c.body);
      EXPECT_EQ(refused.first, 403) << c.path << " " << refused.second;
      EXPECT_EQ(refused.second,
                (json{{"error", "Only the owner of this device can do this."}, {"ok", false}}))
          << c.path;
    }
    EXPECT_EQ(call(c.method, c.path, {}, c.body).first, 401) << c.path;
    auto owner = call(c.method, c.path, bearer(owner_), c.body);
    EXPECT_EQ(owner.first, 200) << c.path << " " << owner.second;
  }
}

TEST_F(AccountRules, TwoAccountsShareOneOrganisation) {
  const std::string bob = register_account("bob", keyed());
  ASSERT_FALSE(bob.empty());
  auto org = call("POST", "/api/orgs", bearer(owner_), R"({"name":"Acme Labs"})");
  ASSERT_EQ(org.first, 200) << org.second;
  const std::string code = call("POST", "/api/orgs/1/invite", bearer(owner_)).second["invite_code"];
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(call("GET", "/api/orgs/1", bearer(bob)).second["detail"], "Organization not found");

  auto joined = call("POST", "/api/orgs/join", bearer(bob), json{{"invite_code", code}}.dump());
  EXPECT_EQ(
      joined.second,
      (json{{"name", "Acme Labs"}, {"ok", true}, {"org_id", 1}, {"role", "member"}, {"slug", "acme-labs"}}));
  const int64_t bob_id = call("GET", "/auth/me", bearer(bob)).second["id"];
  for (const std::string& token : {owner_, bob}) {
    const auto seen = call("GET", "/api/orgs/1", bearer(token)).second;
    EXPECT_EQ(seen["member_count"], 2) << seen;
    ASSERT_EQ(seen["members"].size(), 2u) << seen;
    EXPECT_EQ(seen["members"][0]["user_id"], 1);
    EXPECT_EQ(seen["members"][0]["username"], "alex");
    EXPECT_EQ(seen["members"][1]["user_id"], bob_id);
    EXPECT_EQ(seen["members"][1]["username"], "bob");
  }
  EXPECT_EQ(call("GET", "/api/orgs/1", bearer(owner_)).second["role"], "owner");
  EXPECT_EQ(call("GET", "/api/orgs/1", bearer(bob)).second["role"], "member");
  // Both work in the one brain: bob's machine is in the owner's view; settings stay the owner's.
  EXPECT_EQ(call("POST", "/api/org-brain/1/machines", bearer(bob), R"({"device_id":"b1","name":"Bobs desk"})")
                .first,
            200);
  EXPECT_EQ(call("GET", "/api/org-brain/1/machines", bearer(owner_)).second["machines"].size(), 1u);
  EXPECT_EQ(call("PUT", "/api/org-brain/1/settings", bearer(bob), "{}").first, 403);
  EXPECT_EQ(call("DELETE", "/api/orgs/1", bearer(bob)).first, 403);
  EXPECT_EQ(call("DELETE", "/api/orgs/1/members/me", bearer(bob)).second["ok"], true);
  EXPECT_EQ(call("GET", "/api/orgs/1", bearer(owner_)).second["member_count"], 1);
}

TEST_F(AccountRules, StoredListsAndFieldsKeepTheirCaps) {
  const std::string big(70 * 1024, 'n');
  auto note = call("POST", "/api/notes", bearer(owner_), json{{"note", {{"text", big}}}}.dump());
  EXPECT_EQ(note.first, 413) << note.second;
  EXPECT_EQ(call("GET", "/api/notes", bearer(owner_)).second["notes"], json::array());
  EXPECT_EQ(call("POST", "/api/notes", bearer(owner_), R"({"note":{"text":"milk"}})").second["notes"].size(),
            1u);

  EXPECT_NE(note.second.value("error", "").find("notes"), std::string::npos) << note.second;

  // A knowledge document past its 1 MB is refused whole; a small one is taken in.
  auto huge = call("POST", "/kb/ingest/text", bearer(owner_),
                   json{{"text", std::string(1100 * 1024, 'w')}, {"title", "Huge"}}.dump());
  EXPECT_EQ(huge.first, 413) << huge.second;
  EXPECT_NE(huge.second.value("message", "").find("knowledge documents"), std::string::npos) << huge.second;
  auto small = call("POST", "/kb/ingest/text", bearer(owner_),
                    R"({"text":"The router sits in the hall.","title":"Router"})");
  EXPECT_EQ(small.first, 200) << small.second;
  EXPECT_EQ(call("GET", "/kb/documents", bearer(owner_)).second["count"], 1);

  auto memory = call("POST", "/api/memory", bearer(owner_),
                     json{{"key", std::string(170000, 'k')}, {"value", "v"}}.dump());
  EXPECT_EQ(memory.first, 400) << memory.second;
  auto fallbacks = json::object();
  for (int i = 0; i < 300; ++i) fallbacks["model-" + std::to_string(i)] = json::array({"cloud/x"});
  EXPECT_EQ(call("POST", "/api/providers/fallbacks", keyed(), fallbacks.dump()).first, 413);
  auto domain =
      call("PUT", "/settings/domain", bearer(owner_), json{{"custom_domain", std::string(8000, 'd')}}.dump());
  EXPECT_EQ(domain.first, 413) << domain.second;
}

TEST_F(AccountRules, AnotherPortsOriginIsTrustedOnlyOnceTheOwnerNamesIt) {
  const std::string dev = "http://localhost:3000";
  auto allowed_origin = [&](uint16_t port) {
    auto reply = http_request(port, "GET", "/health", {{"Origin", dev}});
    if (!reply) return std::string("no answer");
    const auto it = reply->headers.find("access-control-allow-origin");
    return it == reply->headers.end() ? std::string() : it->second;
  };
  EXPECT_EQ(allowed_origin(port_), "");
  auto refused = http_send(
      port_, "POST", "/api/conversations",
      {{"Origin", dev}, {"Authorization", "Bearer " + owner_}, {"Content-Type", "application/json"}},
      R"({"title":"from the dev page"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << refused->body;

  // Only the owner names trusted origins: the route refuses every other account, and what the
  // owner names is read when the node starts.
  const std::string other = "http://localhost:4000";
  const std::string bob = register_account("bob", keyed());
  ASSERT_FALSE(bob.empty());
  auto setting = [](const std::string& origin) {
    return json{{"key", "trusted_origins"}, {"value", json::array({origin})}}.dump();
  };
  EXPECT_EQ(call("POST", "/api/settings", bearer(bob), setting(other)).first, 403);
  EXPECT_EQ(call("PUT", "/api/settings", {}, setting(other)).first, 401);
  auto named = call("POST", "/api/settings", bearer(owner_), setting(dev));
  ASSERT_EQ(named.first, 200) << named.second;
  EXPECT_EQ(allowed_origin(port_), "") << "read at the next start";
  node_.reset();  // ends the node (SIGTERM, then waits)
  node_.emplace(env(), work_.path());
  ASSERT_TRUE(node_->wait_for_line("Headless node running", 20s)) << node_->output();
  EXPECT_EQ(allowed_origin(port_), dev);
  auto written = http_send(
      port_, "POST", "/api/conversations",
      {{"Origin", dev}, {"Authorization", "Bearer " + owner_}, {"Content-Type", "application/json"}},
      R"({"title":"from the dev page"})");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->status, 200) << written->body;
  auto other_reply = http_request(port_, "GET", "/health", {{"Origin", other}});
  ASSERT_TRUE(other_reply);
  EXPECT_FALSE(other_reply->headers.contains("access-control-allow-origin")) << "named by another account";
}

}  // namespace
}  // namespace sivo::e2e

// Sub-accounts, invites and account import through the built binary: the owner makes a
// sub-account with a password, which signs in, sees none of the owner's sub-accounts,
// organisations or connections and cannot make any sub-account; an invite joins once; an account confirmed by
// a discovery service on an owned device is an account of its own and leaves the device's account name alone,
// and the account sync after it saves the account's other devices as peers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "node_harness.h"
#include "providers/provider_key_vault.h"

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

// The stored value of a settings key of one account, read from the node's database file; nothing
// when there is no such row.
std::optional<std::string> stored_setting(const std::filesystem::path& db_file, int64_t user,
                                          const char* key) {
  sqlite3* db = nullptr;
  std::optional<std::string> value;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE user_id = ?1 AND key = ?2", -1, &st,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(st, 1, user);
      sqlite3_bind_text(st, 2, key, -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return value;
}

// Writes a settings row into the node's database file while no node runs on it.
bool write_setting(const std::filesystem::path& db_file, int64_t user, const char* key,
                   const std::string& value) {
  sqlite3* db = nullptr;
  bool written = false;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO settings (user_id, key, value) VALUES (?1, ?2, ?3) "
                           "ON CONFLICT(user_id, key) DO UPDATE SET value = ?3",
                           -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(st, 1, user);
      sqlite3_bind_text(st, 2, key, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, value.c_str(), -1, SQLITE_TRANSIENT);
      written = sqlite3_step(st) == SQLITE_DONE;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return written;
}

// What the domain record's tunnel token opens to with the node's own key file; empty when it is
// not sealed or does not open.
std::string opened_tunnel_token(const std::filesystem::path& data, const std::string& record_text) {
  const auto record = nlohmann::json::parse(record_text, nullptr, false);
  const std::string sealed = record.is_object() ? record.value("cf_token", "") : "";
  if (!providers::ProviderKeyVault::is_sealed(sealed)) return "";
  auto vault = providers::ProviderKeyVault::open(data);
  return vault ? vault->unseal(sealed).value_or("") : "";
}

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

  // The owner's organisations, their brain and connections stay hers: the sub-account's lists
  // are its own and empty, and it reaches none of hers by id.
  auto org = n.call("POST", "/api/orgs", n.bearer(alex), R"({"name":"Acme Labs"})");
  ASSERT_EQ(org.first, 200) << org.second;
  EXPECT_EQ(org.second["slug"], "acme-labs");
  EXPECT_EQ(org.second["role"], "owner");
  ASSERT_EQ(n.call("POST", "/api/connections", n.bearer(alex), R"({"platform":"github"})").second["ok"],
            true);
  EXPECT_EQ(n.call("GET", "/api/orgs", n.bearer(alex)).second.size(), 1u);
  EXPECT_EQ(n.call("GET", "/api/orgs", n.bearer(robin)).second, nlohmann::json::array());
  EXPECT_EQ(n.call("GET", "/api/orgs/1", n.bearer(robin)).second["detail"], "Organization not found");
  EXPECT_EQ(n.call("GET", "/api/org-brain/1", n.bearer(robin)).first, 404);
  EXPECT_EQ(n.call("GET", "/api/connections", n.bearer(robin)).second["connections"],
            nlohmann::json::array());
  EXPECT_EQ(n.call("GET", "/api/orgs", {}).first, 401);
  EXPECT_EQ(n.call("GET", "/api/orgs/1/brain", n.bearer(alex)).second["role"], "owner");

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

  // The sub-account sees none of the owner's devices (the owner has one to see: the list leaves
  // out only the node itself); the owner takes a grant back and its token is refused at its next
  // request.
  auto registered = n.call("POST", "/api/devices/register", n.bearer(alex),
                           R"({"device_id":"alex-phone-1","name":"Alex's phone","capabilities":["chat"]})");
  ASSERT_EQ(registered.second["ok"], true) << registered.second;
  const auto owners_devices = n.call("GET", "/api/devices", n.bearer(alex)).second;
  ASSERT_EQ(owners_devices.size(), 1u) << owners_devices;
  EXPECT_EQ(owners_devices[0]["device_id"], "alex-phone-1");
  EXPECT_EQ(n.call("GET", "/api/devices", n.bearer(robin)).second, nlohmann::json::array());
  EXPECT_EQ(n.call("GET", "/api/devices/grants", n.bearer(robin)).first, 403);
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
  const auto homework = n.call("POST", "/api/conversations", n.bearer(robin), R"({"title":"Robins homework"})");
  ASSERT_EQ(homework.first, 200);
  // The conversation's key-value slot file in the node's data folder goes with it.
  const std::filesystem::path slot = work.path() / "data" / "kv-slots" /
                                     ("cid_" + std::to_string(homework.second["id"].get<int64_t>()) + ".slot");
  std::filesystem::create_directories(slot.parent_path());
  std::ofstream(slot) << "slot";
  auto removed = n.call("POST", "/api/account/delete-from-device", n.bearer(robin), R"({"confirm":true})");
  ASSERT_EQ(removed.first, 200) << removed.second;
  EXPECT_EQ(removed.second["deleted"], true);
  EXPECT_EQ(removed.second["counts"]["conversations"], 1);
  EXPECT_EQ(removed.second["counts"]["kv_slots"], 1);
  EXPECT_EQ(removed.second["files_removed"], 1);
  EXPECT_FALSE(std::filesystem::exists(slot));
  EXPECT_EQ(n.call("GET", "/auth/me", n.bearer(robin)).first, 401);
  const auto owners = n.call("GET", "/api/conversations", n.bearer(alex)).second;
  ASSERT_EQ(owners.size(), 1u) << owners;
  EXPECT_EQ(owners[0]["title"], "Owners trip");
  EXPECT_EQ(n.call("GET", "/accounts/sub", n.bearer(alex)).second["sub_accounts"].size(), 1u);
}

// The sign-in's account sync follows the import: the account's other device becomes a saved peer
// and this device registers its endpoint with the service's token.
TEST(SubAccounts, ARemoteImportOnAnOwnedDeviceLeavesTheAccountNameAlone) {
  std::mutex finder_mutex;
  std::vector<nlohmann::json> registrations;
  sivo::testing::StubHttpServer finder([&](const sivo::testing::StubRequest& request,
                                           sivo::testing::StubConnection& c) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    const bool right = body.is_object() && body.value("password", "") == "finder phrase 1";
    if (request.target == "/devices/register" && request.header("authorization") == "Bearer disc-token") {
      std::lock_guard lock(finder_mutex);
      registrations.push_back(body);
      c.send_response(200, "application/json", R"({"ok":true})");
    } else if (request.target == "/login" && right) {
      c.send_response(200, "application/json",
                      R"({"token":"disc-token","devices":[{"device_id":"laptop-7","device_name":"Laptop",)"
                      R"("endpoint":"https://laptop.tail9.ts.net"}]})");
    } else {
      c.send_response(401, "application/json", R"({"detail":"Invalid credentials"})");
    }
  });
  TempDir work;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port, 0,
                                     {{"SIVO_DISCOVERY_URL", finder.url()},
                                      {"SIVO_TAILSCALE_URL", "https://box.tail1.ts.net"}}),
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
  // The account sync, which the sign-in does not wait for, saves the laptop as a peer and registers
  // this device's Tailscale address.
  const auto peers_file = work.path() / "data" / "mesh_peers.json";
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(finder_mutex);
        return !registrations.empty() && std::filesystem::exists(peers_file);
      },
      10s))
      << node.output();
  const auto saved = nlohmann::json::parse(read_file_bytes(peers_file), nullptr, false);
  ASSERT_TRUE(saved.is_array() && saved.size() == 1u) << saved;
  EXPECT_EQ(saved[0]["device_id"], "laptop-7");
  EXPECT_EQ(saved[0]["last_seen"], "https://laptop.tail9.ts.net");
  {
    std::lock_guard lock(finder_mutex);
    EXPECT_EQ(registrations[0]["endpoint"], "https://box.tail1.ts.net");
  }
  EXPECT_TRUE(node.wait_for_line("[Discovery] Login OK — 1 peers found", 5s)) << node.output();
  // The device's account name is still the owner's, in the database as in the answers.
  EXPECT_EQ(stored_setting(work.path() / "data" / "sivora.db", 1, "username").value_or(""), "alex");

  // The start pinned the finder's address: it is stored as the owner's setting, which later
  // starts without the variable use.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((work.path() / "data" / "sivora.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE user_id = 1 AND key = 'discovery_url'",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))), finder.url());
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// The discovery set-up through the binary against a loopback stand-in finder that knows no
// account yet and refuses every device registration: the account is registered, then signed in;
// the registration failure is reported while the lookup still fills the saved peer list.
TEST(SubAccounts, TheDiscoverySetUpRegistersSignsInAndSavesTheLookedUpPeers) {
  std::mutex finder_mutex;
  std::set<std::string> finder_accounts;
  sivo::testing::StubHttpServer finder(
      [&](const sivo::testing::StubRequest& request, sivo::testing::StubConnection& c) {
        std::lock_guard lock(finder_mutex);
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        const std::string user = body.is_object() ? body.value("username", "") : "";
        if (request.target == "/register") {
          finder_accounts.insert(user);
          c.send_response(200, "application/json", R"({"ok":true})");
        } else if (request.target == "/login" && finder_accounts.contains(user)) {
          c.send_response(200, "application/json", R"({"token":"finder-token-1","devices":[]})");
        } else if (request.target == "/login") {
          c.send_response(401, "application/json", R"({"detail":"Invalid credentials"})");
        } else if (request.target == "/devices/register") {
          c.send_response(500, "application/json", R"({"error":"registry is down"})");
        } else if (request.target.starts_with("/lookup/") &&
                   request.header("authorization") == "Bearer finder-token-1") {
          c.send_response(200, "application/json",
                          R"({"ok":true,"devices":[{"device_id":"laptop-7","device_name":"Laptop",)"
                          R"("endpoint":"https://laptop.tail9.ts.net"}]})");
        } else {
          c.send_response(404, "application/json", R"({"detail":"Not Found"})");
        }
      });
  TempDir work;
  const uint16_t port = free_port();
  NodeProcess node(
      headless_node_env(work.path() / "data", port, 0, {{"SIVO_TAILSCALE_URL", "https://box.tail1.ts.net"}}),
      work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node.output();
  const AccountsNode n{port};
  auto owner = n.call("POST", "/auth/register", {}, R"({"username":"alex","password":"owners long phrase"})");
  ASSERT_EQ(owner.first, 201) << owner.second;
  const std::string alex = owner.second["token"];

  const nlohmann::json request = {{"discovery_url", finder.url()},
                                  {"username", "alex-finder"},
                                  {"password", "finder phrase 1"},
                                  {"allow_register", true}};
  auto setup = n.call("POST", "/api/discovery/bootstrap", n.bearer(alex), request.dump());
  ASSERT_EQ(setup.first, 200) << setup.second;
  EXPECT_EQ(setup.second["ok"], false);
  ASSERT_EQ(setup.second["errors"].size(), 1u) << setup.second;
  EXPECT_TRUE(setup.second["errors"][0].get<std::string>().starts_with("device registration failed: "));
  EXPECT_EQ(setup.second["peers_count"], 1);
  EXPECT_EQ(setup.second["registered_endpoint_source"], nullptr);

  const auto saved =
      nlohmann::json::parse(read_file_bytes(work.path() / "data" / "mesh_peers.json"), nullptr, false);
  ASSERT_TRUE(saved.is_array()) << saved;
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["device_id"], "laptop-7");
  EXPECT_EQ(saved[0]["last_seen"], "https://laptop.tail9.ts.net");
  auto status = n.call("GET", "/api/discovery/status", n.bearer(alex));
  EXPECT_EQ(status.second["has_token"], true);
  EXPECT_EQ(status.second["discovery_urls"], nlohmann::json::array({finder.url()}));
  EXPECT_EQ(status.second.dump().find("finder-token-1"), std::string::npos);
  // The device keeps its account name.
  EXPECT_EQ(n.call("GET", "/auth/me", n.bearer(alex)).second["username"], "alex");
}

// The domain record's tunnel token through the binary: a token sent with PUT /settings/domain is
// stored sealed with the node's key file and never answered; a token that an earlier version left
// in clear in the database is sealed when the node starts, and nothing of it is lost.
TEST(SubAccounts, TunnelTokensAreKeptSealedAndAClearOneIsSealedAtTheStart) {
  TempDir work;
  const auto data = work.path() / "data";
  const auto db_file = data / "sivora.db";
  const uint16_t port = free_port();
  {
    NodeProcess node(headless_node_env(data, port), work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node.output();
    const AccountsNode n{port};
    auto owner =
        n.call("POST", "/auth/register", {}, R"({"username":"alex","password":"owners long phrase"})");
    ASSERT_EQ(owner.first, 201) << owner.second;
    auto put = n.call("PUT", "/settings/domain", n.bearer(owner.second["token"]),
                      R"({"method":"cloudflare","cf_token":"cf-e2e-token-71"})");
    ASSERT_EQ(put.first, 200) << put.second;
    EXPECT_EQ(put.second["ok"], true) << put.second;
    EXPECT_EQ(put.second["settings"], (nlohmann::json{{"method", "cloudflare"}})) << put.second;
    const std::string stored = stored_setting(db_file, 1, "domain_settings").value_or("");
    EXPECT_EQ(stored.find("cf-e2e-token-71"), std::string::npos) << stored;
    EXPECT_EQ(opened_tunnel_token(data, stored), "cf-e2e-token-71") << stored;
    EXPECT_EQ(node.output().find("cf-e2e-token-71"), std::string::npos);
  }

  // As an earlier version stored it: in clear, for the owner and for a second account.
  ASSERT_TRUE(
      write_setting(db_file, 1, "domain_settings", R"({"method":"cloudflare","cf_token":"cf-old-owner"})"));
  ASSERT_TRUE(write_setting(db_file, 2, "domain_settings", R"({"cf_token":"cf-old-second"})"));
  NodeProcess node(headless_node_env(data, port), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node.output();
  // Each stream of the node is read on its own: the line may come in after the sign-in line.
  EXPECT_TRUE(node.wait_for_line("[Sivo Server] sealed 2 stored tunnel token(s)", 5s)) << node.output();
  const std::string owners = stored_setting(db_file, 1, "domain_settings").value_or("");
  const std::string seconds = stored_setting(db_file, 2, "domain_settings").value_or("");
  EXPECT_EQ(owners.find("cf-old-owner"), std::string::npos) << owners;
  EXPECT_EQ(seconds.find("cf-old-second"), std::string::npos) << seconds;
  EXPECT_EQ(opened_tunnel_token(data, owners), "cf-old-owner");
  EXPECT_EQ(opened_tunnel_token(data, seconds), "cf-old-second");
  EXPECT_EQ(nlohmann::json::parse(owners, nullptr, false).value("method", ""), "cloudflare");
  EXPECT_EQ(node.output().find("cf-old-"), std::string::npos);
}

// Each account of the device reads back the domain record it saved, and no other account's: a
// sub-account's PUT /settings/domain shows in its own GET and leaves the owner's record as it was.
TEST(SubAccounts, EachAccountReadsBackTheDomainRecordItSaved) {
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
  ASSERT_EQ(made.second["ok"], true) << made.second;
  auto login = n.call("POST", "/auth/login", {}, R"({"username":"robin","password":"robins phrase 1"})");
  ASSERT_EQ(login.first, 200) << login.second;
  const std::string robin = login.second["token"];

  auto put = n.call("PUT", "/settings/domain", n.bearer(robin),
                    R"({"method":"custom","domain":"robin.example","custom_ip":"10.0.0.9"})");
  ASSERT_EQ(put.second["ok"], true) << put.second;
  auto robins = n.call("GET", "/settings/domain", n.bearer(robin));
  ASSERT_EQ(robins.first, 200) << robins.second;
  EXPECT_EQ(robins.second["method"], "custom") << robins.second;
  EXPECT_EQ(robins.second["domain"], "robin.example");
  EXPECT_EQ(robins.second["status"], "configured");
  EXPECT_EQ(robins.second["status_detail"], "robin.example → 10.0.0.9");
  auto alexs = n.call("GET", "/settings/domain", n.bearer(alex));
  EXPECT_EQ(alexs.second["method"], "none") << alexs.second;
  EXPECT_EQ(alexs.second["domain"], "");

  put = n.call("PUT", "/settings/domain", n.bearer(alex), R"({"method":"custom","domain":"alex.example"})");
  ASSERT_EQ(put.second["ok"], true) << put.second;
  alexs = n.call("GET", "/settings/domain", n.bearer(alex));
  EXPECT_EQ(alexs.second["domain"], "alex.example") << alexs.second;
  EXPECT_EQ(alexs.second["status"], "disconnected");
  EXPECT_EQ(n.call("GET", "/settings/domain", n.bearer(robin)).second["domain"], "robin.example");
}

// The domain test asks the public endpoint for the open health answer at /health (the report at
// /api/health is for the device's own credentials and its peers, so an outside caller is refused
// there): an endpoint that answers /health is reachable.
TEST(SubAccounts, TheDomainTestAsksTheEndpointsOpenHealthAnswer) {
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  sivo::testing::StubHttpServer endpoint(
      [&](const sivo::testing::StubRequest& request, sivo::testing::StubConnection& c) {
        {
          std::lock_guard lock(seen_mutex);
          seen.push_back(request.target);
        }
        if (request.target == "/health")
          c.send_response(200, "application/json", R"({"status":"ok"})");
        else
          c.send_response(404, "application/json", R"({"detail":"Not Found"})");
      });
  TempDir work;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node.output();
  const AccountsNode n{port};
  auto owner = n.call("POST", "/auth/register", {}, R"({"username":"alex","password":"owners long phrase"})");
  ASSERT_EQ(owner.first, 201) << owner.second;
  // The public endpoint as a finder's registration saves it.
  const std::string base = endpoint.url() + "/";
  ASSERT_TRUE(write_setting(work.path() / "data" / "sivora.db", 1, "public_endpoint", base));

  auto tested = n.call("POST", "/settings/domain/test", n.bearer(owner.second["token"]));
  ASSERT_EQ(tested.first, 200) << tested.second;
  EXPECT_EQ(tested.second["ok"], true) << tested.second;
  EXPECT_EQ(tested.second["endpoint"], base);
  EXPECT_EQ(tested.second["message"], "Sivo is reachable at " + base);
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen, std::vector<std::string>{"/health"});
}

// The discovery relay of the running node reaches the finder on this machine's finder port: the
// finder's status, type and body come back unchanged, only Authorization and Content-Type go on,
// the relay is open only to the device's users; with no finder listening the answer is a 502 at
// once. The finder's port is fixed, so the test stands aside when another program holds it.
TEST(SubAccounts, TheDiscoveryRelayPassesTheFindersAnswerAndIsA502WithoutIt) {
  constexpr uint16_t kFinderPort = 8500;
  std::mutex seen_mutex;
  std::vector<sivo::testing::StubRequest> seen;
  std::optional<sivo::testing::StubHttpServer> finder;
  try {
    finder.emplace(
        [&](const sivo::testing::StubRequest& request, sivo::testing::StubConnection& c) {
          {
            std::lock_guard lock(seen_mutex);
            seen.push_back(request);
          }
          c.send_response(404, "text/plain", "nobody called a b");
        },
        kFinderPort);
  } catch (const std::exception&) {
    GTEST_SKIP() << "another program listens on the finder's port " << kFinderPort;
  }
  TempDir work;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node.output();
  const std::string key = read_local_key(work.path() / "data");

  const Headers keyed = {{"x-sivo-local-key", key},
                         {"Authorization", "Bearer finder-token-5"},
                         {"Cookie", "session=private"},
                         {"X-Extra", "not for the finder"}};
  auto reply = http_request(port, "GET", "/discovery/lookup/a%20b", keyed);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->headers["content-type"], "text/plain");
  EXPECT_EQ(reply->body, "nobody called a b");
  {
    std::lock_guard lock(seen_mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/lookup/a%20b");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer finder-token-5");
    EXPECT_EQ(seen[0].header("cookie"), "");
    EXPECT_EQ(seen[0].header("x-extra"), "");
    EXPECT_EQ(seen[0].header("x-sivo-local-key"), "");
  }
  // Neither a token of this node nor the local key: the relay stays shut.
  auto shut = http_request(port, "GET", "/discovery/health", {{"Authorization", "Bearer finder-token-5"}});
  ASSERT_TRUE(shut.has_value());
  EXPECT_EQ(shut->status, 401);

  finder.reset();
  const auto start = std::chrono::steady_clock::now();
  auto unavailable = http_request(port, "GET", "/discovery/health", {{"x-sivo-local-key", key}}, 10s);
  ASSERT_TRUE(unavailable.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(unavailable->status, 502) << unavailable->body;
  EXPECT_EQ(nlohmann::json::parse(unavailable->body, nullptr, false).value("error", ""),
            "Discovery service unavailable");
}

}  // namespace
}  // namespace sivo::e2e

// The discovery set-up against a stand-in finder on a loopback port: sign-in, registering the
// account first, device registration and lookup, with the peer list the lookup fills; and the
// refusals of the set-up and its status report.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <tuple>

#include "api/accounts/testing/accounts_route_server.h"
#include "api/accounts/testing/stand_in_finder.h"
#include "db/settings_store.h"
#include "mesh/peer_list.h"
#include "providers/app_provider_runtime.h"
#include "providers/provider_key_vault.h"

namespace sivo::api::accounts {
namespace {

using nlohmann::json;

using testing::kFinderPassword;
using testing::StandInFinder;

class DiscoverySetupTest : public ::testing::Test, protected testing::AccountsRouteServer {
 protected:
  MapEnv env{{"SIVO_TAILSCALE_URL", "https://box.tail1.ts.net/"}};
  bool env_set = (f.state->auth.env = &env, true);
  StandInFinder finder;
  std::string owner_token = register_owner();

  std::string register_owner() {
    auto [status, answer] =
        call("POST", "/auth/register", {{"username", "alex"}, {"password", "owners long phrase"}}, "");
    EXPECT_EQ(status, 201) << answer;
    return answer.value("access_token", "");
  }
  // The peer list the node saved beside its database.
  std::vector<mesh::PeerInfo> saved_peers() {
    return mesh::MeshPeerList(std::filesystem::path(f.db().path()).parent_path()).peers();
  }
  std::pair<int, json> as_owner(const std::string& method, const std::string& path,
                                const json& body = nullptr) {
    return call(method, path, body, owner_token);
  }
  json bootstrap(json body) {
    body["discovery_url"] = finder.url() + "/";
    auto [status, answer] = as_owner("POST", "/api/discovery/bootstrap", body);
    EXPECT_EQ(status, 200) << answer;
    return answer;
  }
};

TEST_F(DiscoverySetupTest, ASignInRegistersThisDeviceAndMergesTheOtherDevices) {
  finder.accounts.insert("alex");
  // Another account of the device, made while no finder is known.
  auto other = call("POST", "/auth/register", {{"username", "robin"}, {"password", "robins long phrase"}});
  ASSERT_EQ(other.first, 201) << other.second;
  const auto answer = bootstrap({{"username", "alex"}, {"password", kFinderPassword}});
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["registered_endpoint"], "https://box.tail1.ts.net");
  EXPECT_EQ(answer["registered_endpoint_source"], "tailscale");
  EXPECT_EQ(answer["peers_count"], 1);
  EXPECT_EQ(answer["peers"][0], (json{{"device_id", "laptop-7"},
                                      {"device_name", "Laptop"},
                                      {"endpoint", "https://laptop.tail9.ts.net"},
                                      {"endpoint_source", "tailscale"}}));
  ASSERT_EQ(finder.registered_devices.size(), 1u);
  EXPECT_EQ(finder.registered_devices[0]["device_id"], "dev-1");
  const json caps = json::parse(finder.registered_devices[0]["capabilities"].get<std::string>());
  EXPECT_EQ(caps["port"], f.state->port);
  EXPECT_EQ(caps["endpoint"], "https://box.tail1.ts.net");

  // The lookup's devices with an endpoint become peers; this device and the phone without one do not.
  const auto peers = saved_peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].device_id, "laptop-7");
  EXPECT_EQ(peers[0].last_seen, "https://laptop.tail9.ts.net");
  EXPECT_EQ(db::get_setting(f.db(), nullptr, 1, "discovery_token"), "tok-alex");
  EXPECT_EQ(db::get_setting(f.db(), nullptr, 1, "discovery_url"), finder.url());

  const auto [status, report] = as_owner("GET", "/api/discovery/status");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(report["has_token"], true);
  EXPECT_EQ(report["configured"], true);
  EXPECT_EQ(report["discovery_urls"], json::array({finder.url()}));
  EXPECT_EQ(report["tailscale"]["endpoint"], "https://box.tail1.ts.net");
  EXPECT_EQ(report["public_endpoint"], "https://box.tail1.ts.net") << "the endpoint just registered";
  EXPECT_EQ(report.dump().find("tok-alex"), std::string::npos);
  EXPECT_FALSE(capture.contains("tok-alex"));
  // The token is the owner's: the other account's report says it holds none.
  const auto [robin_status, robin_report] =
      call("GET", "/api/discovery/status", nullptr, other.second.value("access_token", ""));
  EXPECT_EQ(robin_status, 200);
  EXPECT_EQ(robin_report["has_token"], false) << robin_report;
}

TEST_F(DiscoverySetupTest, AnUnknownAccountIsRegisteredThenSignedIn) {
  const auto refused = bootstrap({{"username", "sam"}, {"password", kFinderPassword}});
  ASSERT_EQ(refused["errors"].size(), 1u) << refused;
  EXPECT_TRUE(refused["errors"][0].get<std::string>().starts_with("discovery login failed: ")) << refused;
  EXPECT_EQ(refused["ok"], false);

  const auto answer =
      bootstrap({{"username", "sam"}, {"password", kFinderPassword}, {"allow_register", true}});
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["username"], "sam");
  EXPECT_TRUE(finder.accounts.contains("sam"));
  // The device's account name stays the owner's.
  EXPECT_EQ(db::get_setting(f.db(), nullptr, 1, "username"), "alex");
}

TEST_F(DiscoverySetupTest, AFailedDeviceRegistrationStillFillsThePeers) {
  finder.accounts.insert("alex");
  finder.refuse_device_registration = true;
  const auto answer = bootstrap({{"password", kFinderPassword}});
  EXPECT_EQ(answer["ok"], false);
  ASSERT_EQ(answer["errors"].size(), 1u) << answer;
  EXPECT_TRUE(answer["errors"][0].get<std::string>().starts_with("device registration failed: ")) << answer;
  EXPECT_EQ(answer["registered_endpoint"], "");
  EXPECT_EQ(answer["registered_endpoint_source"], nullptr);
  EXPECT_EQ(answer["peers_count"], 1);
  EXPECT_EQ(saved_peers().size(), 1u);
}

TEST_F(DiscoverySetupTest, RefusedFinderAddressesAndCallers) {
  const struct {
    std::string url;
  } kRefusedUrls[] = {{"ftp://finder.example"}, {"http://finder.example"}, {"https://"}};
  for (const auto& c : kRefusedUrls) {
    auto [status, answer] = as_owner("POST", "/api/discovery/bootstrap", {{"discovery_url", c.url}});
    EXPECT_EQ(status, 400) << c.url;
    EXPECT_EQ(answer["message"], "Discovery URL must be a valid http(s) URL.");
  }
  EXPECT_EQ(db::get_setting(f.db(), nullptr, 1, "discovery_url"), std::nullopt);
  auto unconfigured = as_owner("POST", "/api/discovery/bootstrap", json::object()).second;
  EXPECT_EQ(unconfigured["configured"], false);
  auto tokenless = bootstrap(json::object());
  EXPECT_EQ(tokenless["configured"], true);
  EXPECT_EQ(tokenless["errors"], json::array());
  EXPECT_TRUE(tokenless["message"].get<std::string>().starts_with("Discovery is configured but this device"));

  EXPECT_EQ(call("POST", "/api/discovery/bootstrap", json::object(), "not-a-token").first, 401);
  EXPECT_EQ(call("GET", "/api/discovery/status", nullptr, "not-a-token").first, 401);
  // Another account of this device may read the status but not point the device at a finder.
  auto other = call("POST", "/auth/register", {{"username", "robin"}, {"password", "robins long phrase"}});
  ASSERT_EQ(other.first, 201) << other.second;
  const std::string robin = other.second["token"];
  EXPECT_EQ(call("POST", "/api/discovery/bootstrap", json::object(), robin).first, 403);
  EXPECT_EQ(call("GET", "/api/discovery/status", nullptr, robin).first, 200);
}

// The domain record: the body is laid over what is stored, the tunnel token is never answered,
// and only the owner's record turns the node's LAN discovery (one switch for the whole device).
TEST_F(DiscoverySetupTest, DomainSettingsMergeAndOnlyTheOwnerTurnsLanDiscovery) {
  EXPECT_EQ(call("PUT", "/settings/domain", {{"allow_lan_discovery", true}}, "").first, 401);
  EXPECT_FALSE(f.state->mesh_peers->lan_discovery());

  auto [status, answer] = as_owner("PUT", "/settings/domain",
                                   {{"allow_lan_discovery", true}, {"method", "none"}, {"cf_token", "cf-1"}});
  EXPECT_EQ(status, 200) << answer;
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["settings"], (json{{"allow_lan_discovery", true}, {"method", "none"}})) << answer;
  EXPECT_TRUE(f.state->mesh_peers->lan_discovery());

  std::tie(status, answer) = as_owner("PUT", "/settings/domain", {{"domain", "box.example"}});
  EXPECT_EQ(answer["settings"],
            (json{{"allow_lan_discovery", true}, {"domain", "box.example"}, {"method", "none"}}))
      << answer;
  EXPECT_TRUE(f.state->mesh_peers->lan_discovery());

  // Another account of the device keeps its own record and cannot turn the device's switch.
  auto [registered, other] =
      call("POST", "/auth/register", {{"username", "sam"}, {"password", "sams long phrase"}});
  ASSERT_EQ(registered, 201) << other;
  std::tie(status, answer) =
      call("PUT", "/settings/domain", {{"allow_lan_discovery", false}}, other.value("access_token", ""));
  EXPECT_EQ(status, 200) << answer;
  EXPECT_EQ(answer["settings"], (json{{"allow_lan_discovery", false}})) << answer;
  EXPECT_TRUE(f.state->mesh_peers->lan_discovery());

  // Not the JSON value true: off.
  std::tie(status, answer) = as_owner("PUT", "/settings/domain", {{"allow_lan_discovery", "yes"}});
  EXPECT_EQ(status, 200) << answer;
  EXPECT_FALSE(f.state->mesh_peers->lan_discovery());
  // The tunnel token is kept sealed and opens to what was sent.
  const auto stored = db::read_setting_row(f.db(), kOwnerAccountId, "domain_settings");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->find("cf-1"), std::string::npos) << *stored;
  const auto vault = providers::provider_key_vault(*f.state);
  ASSERT_TRUE(vault.has_value()) << vault.error().message;
  EXPECT_EQ(vault->unseal(json::parse(*stored).value("cf_token", "")).value_or(""), "cf-1");
}

// A tunnel token that an earlier version stored in clear is sealed by the next change of the
// record, whatever that change is about; an empty token clears it; no answer carries the token.
TEST_F(DiscoverySetupTest, AStoredClearTunnelTokenIsSealedByTheNextChange) {
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, kOwnerAccountId, "domain_settings",
                                 R"({"method":"cloudflare","cf_token":"old-clear-token"})"));
  auto [status, answer] = as_owner("PUT", "/settings/domain", {{"domain", "box.example"}});
  ASSERT_EQ(status, 200);
  EXPECT_EQ(answer["settings"], (json{{"domain", "box.example"}, {"method", "cloudflare"}})) << answer;
  const auto vault = providers::provider_key_vault(*f.state);
  ASSERT_TRUE(vault.has_value()) << vault.error().message;
  auto stored = json::parse(db::read_setting_row(f.db(), kOwnerAccountId, "domain_settings").value_or("{}"));
  const std::string sealed = stored.value("cf_token", "");
  EXPECT_TRUE(providers::ProviderKeyVault::is_sealed(sealed)) << stored;
  EXPECT_EQ(vault->unseal(sealed).value_or(""), "old-clear-token");

  // A sealed token is kept as it is by a change that does not name it.
  std::tie(status, answer) = as_owner("PUT", "/settings/domain", {{"method", "none"}});
  stored = json::parse(db::read_setting_row(f.db(), kOwnerAccountId, "domain_settings").value_or("{}"));
  EXPECT_EQ(stored.value("cf_token", ""), sealed);

  std::tie(status, answer) = as_owner("PUT", "/settings/domain", {{"cf_token", ""}});
  EXPECT_EQ(answer["ok"], true) << answer;
  stored = json::parse(db::read_setting_row(f.db(), kOwnerAccountId, "domain_settings").value_or("{}"));
  EXPECT_EQ(stored.value("cf_token", "?"), "");
  EXPECT_FALSE(answer["settings"].contains("cf_token")) << answer;
}

}  // namespace
}  // namespace sivo::api::accounts

// The order of the fleet's nodes and which Tailscale peers are shown.
#include "api/mesh/fleet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace sivo::api::mesh_routes {
namespace {

using nlohmann::json;

TEST(Fleet, OnlineNodesComeFirstThenByRouteThenByName) {
  std::vector<json> nodes = {
      {{"name", "b-lan"}, {"status", "online"}, {"preferred_source", "lan"}},
      {{"name", "a-off"}, {"status", "offline"}, {"preferred_source", "tailscale"}},
      {{"name", "z-ts"}, {"status", "online"}, {"preferred_source", "tailscale"}},
      {{"name", "here"}, {"status", "online"}, {"preferred_source", "local"}},
      {{"name", "a-lan"}, {"status", "online"}, {"preferred_source", "lan"}},
      {{"name", "nothing"}, {"preferred_source", "lan"}},
  };
  std::stable_sort(nodes.begin(), nodes.end(), fleet_node_before);
  std::vector<std::string> order;
  for (const json& n : nodes) order.push_back(n["name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"here", "z-ts", "a-lan", "b-lan", "a-off", "nothing"}));
  EXPECT_EQ(source_rank("discovery"), 5);
  EXPECT_EQ(source_rank("other"), 6);
}

TEST(Fleet, ATailscalePeerNeedsAHostNameAndAnAddress) {
  const auto peer = tailscale_peer_entry(json::parse(
      R"({"HostName":"desk","Online":true,"TailscaleIPs":["100.64.0.2",7,"fd7a::2"],"DNSName":"desk.ts.net."})"));
  ASSERT_TRUE(peer);
  EXPECT_EQ((*peer)["ips"], json::array({"100.64.0.2", "fd7a::2"}));
  EXPECT_EQ((*peer)["online"], true);
  EXPECT_FALSE(tailscale_peer_entry(json::parse(R"({"HostName":"desk","TailscaleIPs":[]})")));
  EXPECT_FALSE(tailscale_peer_entry(json::parse(R"({"HostName":"","TailscaleIPs":["100.64.0.2"]})")));
  const auto quiet = tailscale_peer_entry(json::parse(R"({"HostName":"box","TailscaleIPs":["100.64.0.3"]})"));
  ASSERT_TRUE(quiet);
  EXPECT_EQ((*quiet)["online"], false);
  EXPECT_EQ((*quiet)["dns_name"], "");
}

}  // namespace
}  // namespace sivo::api::mesh_routes

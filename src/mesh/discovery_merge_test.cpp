// The account's device records from the discovery service: stale ones dropped, one named device's
// records folded into the freshest with the others' endpoints as candidates, both kept when the
// device reported from two hosts just now.
#include "mesh/discovery_merge.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/time.h"
#include "mesh/endpoints.h"
#include "mesh/peer_list.h"

namespace sivo::mesh {
namespace {

using nlohmann::json;

constexpr int64_t kNow = 1'800'000'000;

json record(const std::string& id, const std::string& name, const std::string& endpoint, int64_t age) {
  json r{{"device_id", id}, {"device_name", name}, {"endpoint", endpoint}};
  if (age >= 0)
    r["last_ping"] =
        utc_sql_datetime(std::chrono::system_clock::time_point(std::chrono::seconds(kNow - age)));
  return r;
}

std::vector<std::string> ids(const json& merged) {
  std::vector<std::string> out;
  for (const json& r : merged) out.push_back(r.value("device_id", ""));
  return out;
}

TEST(DiscoveryMerge, StaleRecordsGoAndAnUnreadableTimeStays) {
  json unreadable = record("u", "Unread", "http://10.0.0.4:18000", -1);
  unreadable["last_ping"] = "some day";
  const json merged =
      merge_discovery_devices(json::array({record("old", "Old", "http://10.0.0.2:18000", 31 * 86400),
                                           record("new", "New", "http://10.0.0.3:18000", 10), unreadable,
                                           record("blank", "Blank", " ", 10)}),
                              kNow);
  EXPECT_EQ(ids(merged), (std::vector<std::string>{"new", "u"}));
}

TEST(DiscoveryMerge, OneNamedDeviceFoldsIntoItsFreshestRecordUnlessItIsAtTwoHostsNow) {
  const std::string lan = "http://192.168.1.20:18000";
  const std::string tailnet = "http://desk.tail1.ts.net:18000";
  // Both reported ten seconds ago: the device is really at both.
  EXPECT_EQ(ids(merge_discovery_devices(
                json::array({record("a", "Desk", lan, 10), record("b", " desk ", tailnet, 10)}), kNow)),
            (std::vector<std::string>{"a", "b"}));
  // One an hour old: the fresher stays and carries the other's endpoint, which it then offers and
  // which becomes its route.
  MeshPeerList routes{std::filesystem::path()};
  const json folded = merge_discovery_devices(
      json::array({record("a", "Desk", lan, 10), record("b", "Desk", tailnet, 3600)}), kNow, &routes);
  EXPECT_EQ(routes.load_mesh_routes(), (MeshRoutes{{"a", {tailnet}}}));
  ASSERT_EQ(ids(folded), std::vector<std::string>{"a"});
  const json caps = parse_json(folded[0]["capabilities"].get<std::string>()).value();
  EXPECT_EQ(caps["endpoint_candidates"],
            json::array({{{"source", "tailscale"}, {"endpoint", tailnet}, {"priority", 0}}}));
  EXPECT_EQ(pick_peer_endpoint(folded[0]), tailnet);
  // Three records at one host: only the most recent, and the others are no candidates.
  const json one_host =
      merge_discovery_devices(json::array({record("x1", "Box", lan, 900), record("x2", "Box", lan, 20),
                                           record("x3", "Box", lan, 4000)}),
                              kNow, &routes);
  ASSERT_EQ(ids(one_host), std::vector<std::string>{"x2"});
  EXPECT_FALSE(routes.load_mesh_routes().contains("x2"));
  EXPECT_FALSE(one_host[0].contains("capabilities"));
}

TEST(DiscoveryMerge, APrimaryWhoseCapabilitiesAreNoObjectKeepsOnlyTheCandidates) {
  json primary = record("a", "Desk", "http://192.168.1.20:18000", 10);
  primary["capabilities"] = "[1,2]";
  const json merged = merge_discovery_devices(
      json::array({primary, record("b", "Desk", "http://203.0.113.9:18000", 7200)}), kNow);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(
      parse_json(merged[0]["capabilities"].get<std::string>()).value(),
      (json{{"endpoint_candidates",
             json::array(
                 {{{"source", "direct"}, {"endpoint", "http://203.0.113.9:18000"}, {"priority", 2}}})}}));
}

TEST(DiscoveryMerge, StoredTimesReadInTheirThreeForms) {
  EXPECT_EQ(parse_sql_timestamp("2024-05-01 10:00:00"), 1714557600);
  EXPECT_EQ(parse_sql_timestamp("2024-05-01T10:00:00"), 1714557600);
  EXPECT_EQ(parse_sql_timestamp(" 2024-05-01T12:00:00+02:00 "), 1714557600);
  EXPECT_EQ(parse_sql_timestamp(""), std::nullopt);
  EXPECT_EQ(parse_sql_timestamp("May first"), std::nullopt);
}

}  // namespace
}  // namespace sivo::mesh

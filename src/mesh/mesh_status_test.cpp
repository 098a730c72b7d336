// The mesh status's view of one saved peer, asked at its address as a node answers, and the merge
// of several entries of one device.
#include "mesh/mesh_status.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/testing/stub_http_server.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "db/stores/devices.h"
#include "db/testing/db_fixtures.h"

namespace sivo::mesh {
namespace {

using nlohmann::json;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

// A peer that names itself `id` and answers its detail routes, keeping the Authorization headers
// it was sent.
struct StandInPeer {
  explicit StandInPeer(std::string id)
      : server([this, id](const StubRequest& r, StubConnection& c) {
          {
            std::lock_guard lock(mutex);
            seen.push_back(r.target + " " + r.header("authorization"));
          }
          if (r.target == "/api/ping")
            return void(c.send_response(200, "application/json",
                                        json{{"device_id", id}, {"device_name", "Laptop"}}.dump()));
          if (r.target == "/api/gpu")
            return void(c.send_response(
                200, "application/json",
                R"({"gpus":[{"name":"RTX A","total_mb":8000},{"name":"RTX B","total_mb":4000}]})"));
          if (r.target == "/api/operator/status")
            return void(c.send_response(200, "application/json", R"({"status":"running"})"));
          if (r.target == "/api/mesh/power")
            return void(c.send_response(
                200, "application/json",
                R"({"power":{"has_battery":true,"battery_pct":37.6,"plugged":false,"busy_with_person":false,"hot":false}})"));
          c.send_response(404, "application/json", "{}");
        }) {}
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  std::mutex mutex;
  std::vector<std::string> seen;
  StubHttpServer server;
};

struct StatusFixture {
  db::testing::TwoAccountDb t;
  MeshPeerList peers{std::filesystem::path()};
  HttpClient client;
  MeshStatusInputs in{*t.db, peers, "dev-here", "Desk", {}};
};

PeerInfo saved(const std::string& id, const std::string& base) {
  PeerInfo p;
  p.device_id = id;
  p.name = "saved name";
  p.online = true;
  p.last_seen = base;
  return p;
}

// A peer slower in all than the whole probe's limit keeps only its saved facts: nothing of what it
// answered before the limit ran out is shown. The limit is the inputs' setting, set short here.
TEST(MeshStatus, APeerSlowerThanTheWholeProbeLimitKeepsItsSavedFacts) {
  StatusFixture f;
  StubHttpServer slow([](const StubRequest& r, StubConnection& c) {
    if (r.target == "/api/ping")
      return void(c.send_response(200, "application/json", R"({"device_id":"dev-slow","device_name":"Slow"})"));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    c.send_response(200, "application/json", R"({"gpus":[{"name":"RTX A","total_mb":8000}]})");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(slow.port());
  f.in.probe_limit = std::chrono::milliseconds(400);
  const auto late = probe_mesh_peer(f.client, f.in, saved("dev-slow", base));
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)["online"], false);
  EXPECT_EQ((*late)["name"], "saved name");
  EXPECT_FALSE(late->contains("gpu_details"));
  // With room for every answer the same peer is online with them.
  f.in.probe_limit = std::chrono::seconds(5);
  const auto in_time = probe_mesh_peer(f.client, f.in, saved("dev-slow", base));
  ASSERT_TRUE(in_time);
  EXPECT_EQ((*in_time)["online"], true);
  EXPECT_EQ((*in_time)["name"], "Slow");
  // A discovered device at that address is unreachable when its probe runs past the limit.
  const DiscoveryProbe probe{"dev-slow", "Slow", base, ""};
  EXPECT_FALSE(probe_discovery_device(f.client, probe, std::chrono::milliseconds(150)).identity);
  const DiscoveryAnswer answered = probe_discovery_device(f.client, probe, std::chrono::seconds(5));
  EXPECT_TRUE(answered.identity);
  EXPECT_TRUE(answered.gpu);
}

TEST(MeshStatus, AnAnsweringPeerIsOnlineWithWhatItOffers) {
  StatusFixture f;
  StandInPeer peer("dev-laptop");
  ASSERT_TRUE(db::upsert_setting(*f.t.db, nullptr, kOwnerAccountId, "peer_endpoint_dev-laptop", peer.base()));
  ASSERT_TRUE(db::upsert_setting(*f.t.db, nullptr, kOwnerAccountId, "peer_token_dev-laptop", "tok"));
  const auto entry = probe_mesh_peer(f.client, f.in, saved("dev-laptop", peer.base()));
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["online"], true);
  EXPECT_EQ((*entry)["name"], "Laptop");
  EXPECT_EQ((*entry)["gpu_vram_mb"], 12000);
  EXPECT_EQ((*entry)["gpu_name"], "RTX A (+1 more)");
  EXPECT_EQ((*entry)["busy"], true);
  EXPECT_EQ((*entry)["battery_pct"], 38);
  EXPECT_EQ((*entry)["is_charging"], false);
  std::lock_guard lock(peer.mutex);
  EXPECT_NE(std::find(peer.seen.begin(), peer.seen.end(), "/api/mesh/power Bearer tok"), peer.seen.end());
  // Seen now, as the account's device.
  const auto rows = db::list_device_sightings(*f.t.db, kOwnerAccountId);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].device_id, "dev-laptop");
  EXPECT_EQ((*rows)[0].name, "Laptop");
}

TEST(MeshStatus, ThePeersTokenGoesOnlyWhereItWasPaired) {
  StatusFixture f;
  StandInPeer peer("dev-laptop");
  ASSERT_TRUE(db::upsert_setting(*f.t.db, nullptr, kOwnerAccountId, "peer_endpoint_dev-laptop",
                                 "http://10.1.2.3:18000"));
  ASSERT_TRUE(db::upsert_setting(*f.t.db, nullptr, kOwnerAccountId, "peer_token_dev-laptop", "tok"));
  // Seen at another address (a LAN announce, a discovery record): asked without the token.
  ASSERT_TRUE(probe_mesh_peer(f.client, f.in, saved("dev-laptop", peer.base())));
  std::lock_guard lock(peer.mutex);
  for (const std::string& request : peer.seen)
    EXPECT_EQ(request.find("Bearer"), std::string::npos) << request;
  // Whoever answers there is not taken for the account's device.
  const auto rows = db::list_device_sightings(*f.t.db, kOwnerAccountId);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

TEST(MeshStatus, ASilentPeerIsOfflineAndOneThatIsThisDeviceIsDropped) {
  StatusFixture f;
  uint16_t closed = 0;
  {
    StubHttpServer gone([](const StubRequest&, StubConnection&) {});
    closed = gone.port();
  }
  const auto offline =
      probe_mesh_peer(f.client, f.in, saved("dev-x", "http://127.0.0.1:" + std::to_string(closed)));
  ASSERT_TRUE(offline);
  EXPECT_EQ((*offline)["online"], false);
  StandInPeer self("dev-here");
  EXPECT_FALSE(probe_mesh_peer(f.client, f.in, saved("dev-old", self.base())));
}

TEST(MeshStatus, EntriesOfOneDeviceMergeIntoTheBestOne) {
  const std::vector<json> merged = merge_peer_entries({
      {{"device_id", "a"}, {"online", false}, {"last_seen", "http://10.0.0.2:18000"}},
      {{"device_id", "b"}, {"online", true}, {"last_seen", "http://10.0.0.3:18000"}},
      {{"device_id", "a"}, {"online", true}, {"last_seen", "http://10.0.0.9:18000"}},
      {{"device_id", "a"}, {"online", false}, {"last_seen", "http://10.0.0.4:18000"}},
      {{"name", "no id"}, {"online", false}},
  });
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0]["last_seen"], "http://10.0.0.9:18000");  // the online one stays, in a's place
  EXPECT_EQ(merged[0]["status"], "online");
  EXPECT_EQ(merged[1]["device_id"], "b");
  EXPECT_EQ(merged[2]["status"], "offline");
}

TEST(MeshStatus, OneNamedDeviceAtOneHostShowsOnceAndTwoOnlineOnesBothShow) {
  const std::vector<json> offline = merge_peer_entries({
      {{"device_id", "x1"}, {"name", "Desk"}, {"online", false}, {"last_seen", "http://192.168.1.5:8080"}},
      {{"device_id", "x2"}, {"name", " desk"}, {"online", false}, {"last_seen", "http://192.168.1.5:18000"}},
  });
  // Names are compared lower-cased but not trimmed: " desk" is a group of its own.
  ASSERT_EQ(offline.size(), 2u);
  const std::vector<json> same = merge_peer_entries({
      {{"device_id", "x1"}, {"name", "Desk"}, {"online", false}, {"last_seen", "http://192.168.1.5:8080"}},
      {{"device_id", "x2"}, {"name", "DESK"}, {"online", false}, {"last_seen", "http://192.168.1.5:18000"}},
  });
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0]["device_id"], "x2") << "the one on the server's own port";
  const std::vector<json> online = merge_peer_entries({
      {{"device_id", "x1"}, {"name", "Desk"}, {"online", true}, {"last_seen", "http://192.168.1.5:8080"}},
      {{"device_id", "x2"}, {"name", "Desk"}, {"online", true}, {"last_seen", "http://192.168.1.5:18000"}},
      {{"device_id", "x3"}, {"name", "Desk"}, {"online", false}, {"last_seen", "http://192.168.1.5:18001"}},
  });
  ASSERT_EQ(online.size(), 2u);
  EXPECT_EQ(online[0]["device_id"], "x1");
  EXPECT_EQ(online[1]["device_id"], "x2");
}

TEST(MeshStatus, StampsSayWhenTheDevicesTableLastSawEachEntry) {
  db::testing::TwoAccountDb t;
  ASSERT_TRUE(db::upsert_device_row(*t.db, &t.owner, kOwnerAccountId, "dev-a", "Laptop", "{}"));
  db::testing::exec_ok(t.db->lock_database_connection().get(),
                       "UPDATE devices SET last_seen = '2024-05-01 10:00:00' WHERE device_id = 'dev-a'");
  ASSERT_TRUE(db::upsert_device_row(*t.db, &t.other, kOwnerAccountId, "dev-b", "Phone", "{}"));
  std::vector<json> entries{{{"device_id", "dev-a"}, {"online", true}},
                            {{"device_id", "unknown"}, {"name", " LAPTOP "}, {"online", false}},
                            {{"device_id", "dev-b"}, {"online", false}},
                            "not an object"};
  stamp_peer_status(*t.db, t.owner.account_id, entries, "checking");
  EXPECT_EQ(entries[0]["status"], "online");
  EXPECT_EQ(entries[0]["last_seen_at"], "2024-05-01T10:00:00Z");
  EXPECT_EQ(entries[1]["status"], "checking");
  EXPECT_EQ(entries[1]["last_seen_at"], "2024-05-01T10:00:00Z") << "found by its name";
  EXPECT_EQ(entries[2]["last_seen_at"], "") << "another account's device is not this account's sighting";
  EXPECT_EQ(entries[3], "not an object");
}

TEST(MeshStatus, OldDiscoveryRecordsAreProbedOnlyOnTheirOwnMinutes) {
  StatusFixture f;
  const std::string endpoint = "http://10.0.0.8:18000";
  uint32_t h = 0;
  for (unsigned char c : endpoint) h = h * 31u + c;
  const int64_t now = 1'800'000'000;
  // A record last seen `age` seconds before `at`.
  auto record = [&](int64_t age, int64_t at) {
    const auto seen = std::chrono::system_clock::time_point(std::chrono::seconds(at - age));
    return json{{"device_id", "dev-o"},
                {"device_name", "Old"},
                {"endpoint", endpoint},
                {"last_ping", utc_sql_datetime(seen)}};
  };
  auto due = [&](int64_t age, int64_t at) {
    return !select_discovery_probes(json::array({record(age, at)}), "dev-here", at, *f.t.db).empty();
  };
  EXPECT_TRUE(due(600, now));
  EXPECT_TRUE(due(600, now + 60));
  // Seen 5000 s ago: due when the minute plus the hash is a multiple of 10.
  int64_t hits = 0;
  for (int64_t minute = 0; minute < 30; ++minute) {
    const int64_t at = now + minute * 60;
    const bool expected = ((static_cast<uint64_t>(at / 60) + h) % 10) == 0;
    EXPECT_EQ(due(5000, at), expected) << minute;
    hits += expected;
  }
  EXPECT_EQ(hits, 3);
  EXPECT_TRUE(select_discovery_probes(json::array({record(0, now)}), "dev-o", now, *f.t.db).empty())
      << "never this device itself";
  const json unreadable{
      {"device_id", "dev-u"}, {"endpoint", "http://10.0.0.9:18000"}, {"last_ping", "yesterday"}};
  EXPECT_EQ(select_discovery_probes(json::array({unreadable, unreadable}), "dev-here", now, *f.t.db).size(),
            1u)
      << "due, once per endpoint";
}

TEST(MeshStatus, ADiscoveredDeviceIsOnlineOnlyWhereItAnswersAsItself) {
  StatusFixture f;
  StandInPeer itself("dev-laptop");
  StandInPeer another("dev-other");
  ASSERT_TRUE(
      db::upsert_setting(*f.t.db, nullptr, kOwnerAccountId, "peer_endpoint_dev-laptop", itself.base()));
  ASSERT_TRUE(db::upsert_setting(*f.t.db, nullptr, kOwnerAccountId, "peer_token_dev-laptop", "tok"));
  ASSERT_TRUE(db::upsert_setting(*f.t.db, nullptr, kOwnerAccountId, "peer_token_dev-moved", "tok2"));
  const json records =
      json::array({{{"device_id", "dev-laptop"}, {"device_name", "Laptop"}, {"endpoint", itself.base()}},
                   {{"device_id", "dev-moved"}, {"device_name", "Moved"}, {"endpoint", another.base()}}});
  const auto probes = select_discovery_probes(records, "dev-here", 1'800'000'000, *f.t.db);
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].token, "tok");
  EXPECT_EQ(probes[1].token, "") << "no pairing recorded that address: no token goes there";
  std::vector<DiscoveryAnswer> answers;
  for (const auto& p : probes) answers.push_back(probe_discovery_device(f.client, p));
  const auto entries = build_discovery_entries(probes, answers, *f.t.db);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["online"], true);
  EXPECT_EQ(entries[0]["source"], "discovery");
  EXPECT_TRUE(entries[0].contains("gpu_details"));
  EXPECT_EQ(entries[1]["online"], false) << "another device answers at that address";
  std::lock_guard lock(another.mutex);
  for (const std::string& request : another.seen)
    EXPECT_EQ(request.find("Bearer"), std::string::npos) << request;
}

// Before any document is built the saved peers are shown at once, none of them asked.
TEST(MeshStatus, TheQuickViewListsTheSavedPeersWithoutAskingThem) {
  StatusFixture f;
  StandInPeer peer("dev-laptop");
  ASSERT_TRUE(f.peers.upsert_mesh_peer(saved("dev-laptop", peer.base())));
  f.in.device_work = [] {
    return DeviceWork{json::array({{{"id", "lane-1"}}}),
                      json{{"status", "running"}, {"task", "build a page"}, {"task_id", "s-1"}}};
  };
  const json quick = quick_mesh_status(f.in);
  EXPECT_EQ(quick["probed"], false);
  EXPECT_EQ(quick["checked_at"], nullptr);
  EXPECT_EQ(quick["discovery_peers"], json::array());
  EXPECT_EQ(quick["total_devices"], 2);
  EXPECT_EQ(quick["mesh_connected"], true);
  ASSERT_EQ(quick["peers"].size(), 1u) << quick.dump();
  EXPECT_EQ(quick["peers"][0]["device_id"], "dev-laptop");
  EXPECT_EQ(quick["peers"][0]["online"], false);
  EXPECT_EQ(quick["peers"][0]["status"], "checking");
  EXPECT_EQ(quick["this_device"]["busy"], true);
  EXPECT_EQ(quick["this_device"]["gpu_lanes"][0]["id"], "lane-1");
  EXPECT_FALSE(quick["this_device"].contains("power"));
  std::lock_guard lock(peer.mutex);
  EXPECT_TRUE(peer.seen.empty()) << "nobody is asked";
}

TEST(MeshStatus, ADocumentThatEndsPastItsLimitIsLate) {
  StatusFixture f;
  f.in.discovery_devices = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return std::optional<json>(json::array());
  };
  EXPECT_TRUE(build_mesh_status_within(f.in, std::chrono::milliseconds(50)).late);
  f.in.discovery_devices = nullptr;
  const auto quick = build_mesh_status_within(f.in, std::chrono::seconds(30));
  EXPECT_FALSE(quick.late);
  EXPECT_EQ(quick.document["total_devices"], 1);
  EXPECT_EQ(quick.document["mesh_connected"], false);
  EXPECT_EQ(quick.document["probed"], true);
  EXPECT_EQ(quick.document["this_device"]["busy"], false);
  EXPECT_EQ(quick.document["this_device"]["operator_task"], nullptr);
  // A running operator task makes this device busy; the task is named whatever its status.
  f.in.device_work = [] {
    return DeviceWork{json::array(),
                      json{{"status", "running"}, {"task", "build a page"}, {"task_id", "s-1"}}};
  };
  const json busy = build_mesh_status(f.in)["this_device"];
  EXPECT_EQ(busy["busy"], true);
  EXPECT_EQ(busy["operator_task"]["task_id"], "s-1");
  f.in.device_work = [] {
    return DeviceWork{json::array(), json{{"status", "done"}, {"task", "build a page"}, {"task_id", "s-1"}}};
  };
  const json finished = build_mesh_status(f.in)["this_device"];
  EXPECT_EQ(finished["busy"], false);
  EXPECT_EQ(finished["operator_task"], (json{{"status", "done"}, {"task", "build a page"}, {"task_id", "s-1"}}));
  f.in.device_work = [] { return DeviceWork{json::array({{{"id", "lane-1"}, {"port", 18081}}}), json()}; };
  EXPECT_EQ(build_mesh_status(f.in)["this_device"]["gpu_lanes"][0]["id"], "lane-1");
}

}  // namespace
}  // namespace sivo::mesh

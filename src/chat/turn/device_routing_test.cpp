// Device routing of an ability call: the window's own device, a peer by id, name or class, an
// unknown or ambiguous device, each hand-off outcome in the frame, abilities that are not offered
// and a frame that does not reach the window.
#include "chat/turn/device_routing.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/request_context.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "db/stores/peer_links.h"
#include "mesh/peer_list.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using sivo::testing::run_awaitable;

DeviceAbilities routing_window() {
  DeviceAbilities w;
  w.abilities = {{"open_app", {"app"}}, {"flashlight", {}}, {"tap", {"x", "y"}}};
  w.devices = {"phone", "Work Laptop", "Home Laptop"};
  w.self_name = "phone";
  w.self_id = "dev-phone-1";
  return w;
}

std::vector<PeerEndpoint> routing_peers() {
  return {{"dev-work", "Work Laptop", "windows", "http://10.0.0.5:18000", "t1"},
          {"dev-home", "Home Laptop", "windows", "http://10.0.0.6:18000", "t2"},
          {"dev-mac", "Studio", "macOS", "http://10.0.0.7:18000", "t3"}};
}

using mesh::HandoffOutcome;
using mesh::HandoffRequest;
using Kind = mesh::HandoffOutcome::Kind;

HandoffOutcome taken(int64_t job) { return {.kind = Kind::accepted, .job_id = job}; }
HandoffOutcome turned(Kind kind, std::string text) { return {.kind = kind, .text = std::move(text)}; }

struct RoutingRecord {
  std::vector<json> frames;
  std::vector<HandoffRequest> handoffs;
  ManualClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000))};
};

DeviceRoutingServices recording_services(RoutingRecord& record, std::optional<HandoffOutcome> outcome,
                                         bool deliver = true) {
  DeviceRoutingServices s;
  s.peers = []() -> asio::awaitable<std::vector<PeerEndpoint>> { co_return routing_peers(); };
  s.local_device_id = "dev-node";
  s.local_device_name = "Node";
  s.generation = 77;
  s.clock = &record.clock;
  s.new_request_id = [] { return std::string("req-1"); };
  s.send_frame = [&record, deliver](json frame) -> asio::awaitable<bool> {
    record.frames.push_back(std::move(frame));
    co_return deliver;
  };
  if (outcome)
    s.post_handoff = [&record, outcome](PeerEndpoint peer,
                                        HandoffRequest request) -> asio::awaitable<HandoffOutcome> {
      EXPECT_FALSE(peer.base_url.empty());
      record.handoffs.push_back(std::move(request));
      co_return *outcome;
    };
  return s;
}

TEST(DeviceRouting, TheWindowsOwnDeviceRunsTheCall) {
  for (const char* target : {"Phone", " phone ", "PHONE", "dev-phone-1"}) {
    SCOPED_TRACE(target);
    RoutingRecord record;
    log::Capture capture;
    const DeviceAction call{"open_app", std::string(target), "Maps"};
    const auto described = run_awaitable(route_device_action(call, routing_window(), "open maps on my phone",
                                                             42, recording_services(record, std::nullopt)));
    ASSERT_TRUE(described.has_value());
    EXPECT_EQ(*described, "ability: open_app\nargument: Maps\ndevice: this device");
    ASSERT_EQ(record.frames.size(), 1u);
    const json& f = record.frames[0];
    EXPECT_EQ(
        f,
        json::parse(R"({"type":"device_action","cid":42,"request_id":"da-42-1700000000000","generation":77,
      "expires_at_ms":1700000090000,"action":"open_app","argument":"Maps","target":")" +
                    std::string(target) + R"(","args":{"app":"Maps"},"ran_elsewhere":false,"result":null})"));
    EXPECT_TRUE(capture.contains("[DeviceAction] open_app handed to the window (argument Some(\"Maps\"))"));
  }
  RoutingRecord record;
  const auto described =
      run_awaitable(route_device_action({"flashlight", std::nullopt, std::nullopt}, routing_window(), "torch",
                                        3, recording_services(record, std::nullopt)));
  EXPECT_EQ(described, "ability: flashlight\ndevice: this device");
  EXPECT_EQ(record.frames.at(0)["args"], json::object());
}

TEST(DeviceRouting, OtherDevicesGetFactsInTheFrame) {
  struct Case {
    const char* name;
    std::string target;
    std::optional<HandoffOutcome> outcome;
    json facts;
    size_t handoffs;
  };
  const Case cases[] = {
      {"unknown device", "fridge", taken(5),
       json::parse(R"({"device":"fridge","paired":false})"), 0},
      {"two laptops", "windows", taken(5),
       json::parse(R"({"device":"windows","paired":false,"ambiguous":["Work Laptop","Home Laptop"]})"), 0},
      {"a word of a name names no device", "laptop", taken(5),
       json::parse(R"({"device":"laptop","paired":false})"), 0},
      {"accepted by name", "work laptop", taken(51),
       json::parse(R"({"device":"Work Laptop","matched_by":"name","accepted":true,"remote_job_id":51})"), 1},
      {"by id", "DEV-HOME", turned(Kind::conflict, "busy with another job"),
       json::parse(
           R"({"device":"Home Laptop","matched_by":"id","accepted":false,"conflict":"busy with another job"})"),
       1},
      {"by class alias", "mac", turned(Kind::refused, "peer refused"),
       json::parse(R"({"device":"Studio","matched_by":"class","accepted":false,"refused":"peer refused"})"),
       1},
      {"unreachable", "Studio", turned(Kind::unreachable, "404"),
       json::parse(R"({"device":"Studio","matched_by":"name","accepted":false,"unreachable":"404"})"), 1},
      {"unresolved", "Studio", turned(Kind::unresolved, "503"),
       json::parse(R"({"device":"Studio","matched_by":"name","accepted":false,"unresolved":"503"})"), 1},
      {"no hand-off on this node", "Studio", std::nullopt,
       json::parse(R"({"device":"Studio","matched_by":"name","accepted":false,
                       "unresolved":"this device has no way to hand work to another device"})"),
       0},
  };
  const std::string long_message = std::string(2500, 'w');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingRecord record;
    log::Capture capture;
    const DeviceAction call{"open_app", c.target, "Music"};
    const auto described = run_awaitable(
        route_device_action(call, routing_window(), long_message, 9, recording_services(record, c.outcome)));
    EXPECT_EQ(described, "ability: open_app\nargument: Music\ndevice: " + c.target);
    ASSERT_EQ(record.frames.size(), 1u);
    EXPECT_EQ(record.frames[0]["ran_elsewhere"], true);
    EXPECT_EQ(record.frames[0]["result"], c.facts);
    ASSERT_EQ(record.handoffs.size(), c.handoffs);
    if (c.handoffs == 1) {
      EXPECT_EQ(record.handoffs[0].task.size(), 2000u) << "the task is the message's first 2000 characters";
      EXPECT_EQ(record.handoffs[0].weight, "light");
      EXPECT_EQ(record.handoffs[0].origin_device_id, "dev-node");
      EXPECT_EQ(record.handoffs[0].request_id, "req-1");
      EXPECT_EQ(record.handoffs[0].origin_job_id, 0) << "a chat turn's hand-off belongs to no job";
    }
    EXPECT_TRUE(capture.contains("[DeviceAction] open_app handed to " + c.target + ": " + c.facts.dump()));
  }
}

TEST(DeviceRouting, NothingWithoutAnOfferedAbilityOrADeliveredFrame) {
  RoutingRecord record;
  log::Capture capture;
  EXPECT_FALSE(run_awaitable(route_device_action({"tap", std::nullopt, "1"}, routing_window(), "tap", 1,
                                                 recording_services(record, std::nullopt)))
                   .has_value());
  EXPECT_FALSE(run_awaitable(route_device_action({"Open_App", std::nullopt, "x"}, routing_window(), "x", 1,
                                                 recording_services(record, std::nullopt)))
                   .has_value());
  EXPECT_TRUE(record.frames.empty());
  EXPECT_TRUE(capture.contains(
      "[DeviceAction] the read named tap, which this window did not offer - not dispatched"));

  RoutingRecord lost;
  EXPECT_FALSE(run_awaitable(route_device_action({"open_app", std::nullopt, "Maps"}, routing_window(), "maps",
                                                 1, recording_services(lost, std::nullopt, false)))
                   .has_value());
  EXPECT_EQ(lost.frames.size(), 1u) << "the frame was tried";
}

TEST(DeviceRouting, NormalFormsAndOfferedAbilities) {
  EXPECT_EQ(normalize_device_text("  Work\tLAPTOP \n"), "work laptop");
  EXPECT_EQ(normalize_device_text(""), "");
  const DeviceAbilities w = routing_window();
  EXPECT_NE(find_offered_ability(w, "open_app"), nullptr);
  EXPECT_EQ(find_offered_ability(w, "tap"), nullptr) << "two arguments are never offered";
  EXPECT_EQ(find_offered_ability(w, "missing"), nullptr);
}

// The node offers only the devices the turn's account paired with, at the address each pairing
// recorded: a LAN hint that was never paired, a saved peer whose address a later announce moved,
// and another account's pairing never receive the person's words or the token.
TEST(DeviceRouting, NodePeersAreTheAccountsPairingsAtTheirRecordedAddresses) {
  sivo::testing::TempDir dir;
  auto db = db::Database::open((dir.path() / "sivora.db").string());
  ASSERT_TRUE(db.has_value());
  auto state = server::testing::make_state(*db);
  state->mesh_peers->set_lan_discovery(true);
  auto peer = [](std::string id, std::string name, std::string platform, std::string url) {
    mesh::PeerInfo p;
    p.device_id = std::move(id);
    p.name = std::move(name);
    p.platform = std::move(platform);
    p.online = true;
    p.last_seen = std::move(url);
    return p;
  };
  ASSERT_TRUE(state->mesh_peers->upsert_mesh_peer(
      peer("paired", "Work Laptop", "linux", "http://192.168.1.99:18000")));
  ASSERT_TRUE(state->mesh_peers->upsert_mesh_peer(peer("heard", "Hall", "lan", "http://192.168.1.40:18000")));
  ASSERT_TRUE(db::store_peer_link(**db, nullptr, "paired", "https://paired.tail1.ts.net", "tok"));
  RequestContext other;
  other.account_id = 2;
  ASSERT_TRUE(db::store_peer_link(**db, &other, "theirs", "http://10.0.0.9:18000", "tok2"));

  const auto services = node_device_routing_services(*state, kOwnerAccountId, nullptr);
  const auto peers = run_awaitable(services.peers());
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].device_id, "paired");
  EXPECT_EQ(peers[0].device_name, "Work Laptop");
  EXPECT_EQ(peers[0].platform, "linux");
  EXPECT_EQ(peers[0].base_url, "https://paired.tail1.ts.net");
  EXPECT_EQ(peers[0].peer_token, "tok");
  EXPECT_TRUE(static_cast<bool>(services.post_handoff));
  const auto theirs = run_awaitable(node_device_routing_services(*state, 2, nullptr).peers());
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].device_id, "theirs");
}

}  // namespace
}  // namespace sivo::chat

// Placement from a device's power: the score and verdict of each kind of device, where wake frames
// go and what one holds (received on loopback), and reading another device's report.
#include "mesh/placement.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/testing/stub_http_server.h"

namespace sivo::mesh {
namespace {

std::string verdict_text(const PlacementVerdict& v) {
  if (const auto* r = std::get_if<PlacementReady>(&v))
    return "ready " + std::to_string(static_cast<int>(r->score));
  if (const auto* w = std::get_if<PlacementNeedsWake>(&v))
    return "wake " + std::to_string(static_cast<int>(w->score));
  return "refused: " + std::get<PlacementRefused>(v).reason;
}

TEST(Placement, EachKindOfDeviceGetsItsVerdict) {
  struct Case {
    const char* what;
    PowerSummary s;
    bool long_job;
    bool preferred;
    const char* verdict;
  } cases[] = {
      {"laptop on battery at 37 %",
       {37.0f, true, false, true, false, false, false},
       false,
       false,
       "refused: running on its own battery, down to 37%"},
      {"laptop on battery at 40 %",
       {40.0f, true, false, true, false, false, false},
       false,
       false,
       "ready 10"},
      {"laptop on battery, unknown charge",
       {std::nullopt, true, false, true, false, false, false},
       false,
       false,
       "refused: running on its own battery, down to 0%"},
      {"laptop on battery, long job",
       {90.0f, true, false, true, false, false, false},
       true,
       false,
       "refused: running on its own battery, and this job is long enough to flatten it"},
      {"laptop on battery, preferred",
       {10.0f, true, false, true, false, false, false},
       true,
       true,
       "ready 53"},
      {"busy hot plugged laptop",
       {std::nullopt, true, true, true, false, true, true},
       false,
       false,
       "ready 10"},
      {"asleep laptop on battery",
       {80.0f, true, false, false, true, false, false},
       false,
       false,
       "refused: asleep and running on its own battery"},
      {"asleep plugged laptop, wakeable",
       {80.0f, true, true, false, true, false, false},
       false,
       false,
       "wake 55"},
      {"asleep desktop without a wake address",
       {std::nullopt, false, true, false, false, false, false},
       false,
       false,
       "refused: asleep and cannot be woken from here"},
      {"asleep desktop, wakeable",
       {std::nullopt, false, true, false, true, false, false},
       false,
       false,
       "wake 55"},
      {"awake desktop", {std::nullopt, false, true, true, false, false, false}, true, false, "ready 60"},
      {"awake desktop, preferred",
       {std::nullopt, false, true, true, false, false, false},
       true,
       true,
       "ready 63"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(verdict_text(describe_peer_power_refusal(c.s, c.long_job, c.preferred)), c.verdict) << c.what;
}

TEST(Placement, TheSummaryIsWakeableOnlyForAnAddressThatReads) {
  PowerReport report;
  report.has_battery = true;
  report.plugged = false;
  report.battery_pct = 55.0f;
  EXPECT_FALSE(summarize_peer_power(report, true).wakeable);
  report.wake_mac = "00:1A:2B:3C:4D";
  EXPECT_FALSE(summarize_peer_power(report, true).wakeable);
  report.wake_mac = "aabb.ccdd.eeff";
  const PowerSummary s = summarize_peer_power(report, false);
  EXPECT_TRUE(s.wakeable);
  EXPECT_FALSE(s.awake);
  EXPECT_EQ(s.battery_pct, 55.0f);
}

TEST(WakeFrames, DestinationsAreTheBroadcastAndTheHostsOwnSubnet) {
  using V = std::vector<std::string>;
  EXPECT_EQ(wake_destinations("http://192.168.1.20:18000"), (V{"255.255.255.255", "192.168.1.255"}));
  EXPECT_EQ(wake_destinations("192.168.1.20"), (V{"255.255.255.255", "192.168.1.255"}));
  EXPECT_EQ(wake_destinations("http://127.0.0.1:18000"), (V{"255.255.255.255"}));
  EXPECT_EQ(wake_destinations("http://192.168.1.255:18000"), (V{"255.255.255.255"}));
  EXPECT_EQ(wake_destinations("https://desk.tail1.ts.net"), (V{"255.255.255.255"}));
  EXPECT_EQ(wake_destinations("http://[fd00::1]:18000"), (V{"255.255.255.255"}));
}

TEST(WakeFrames, TheFrameIsSixFfBytesThenTheAddressSixteenTimes) {
  const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(receiver, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const uint16_t port = ntohs(at.sin_port);

  const auto mac = parse_wake_mac("00:1a:2b:3c:4d:5e");
  ASSERT_TRUE(mac);
  const auto sent = send_wake_frames_to(*mac, {"127.0.0.1", "not an address"}, {port});
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, 1);
  uint8_t got[200] = {};
  const ssize_t n = ::recv(receiver, got, sizeof got, 0);
  ::close(receiver);
  ASSERT_EQ(n, 102);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], 0xFF) << i;
  for (int r = 0; r < 16; ++r)
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(got[6 + r * 6 + i], (*mac)[static_cast<size_t>(i)]) << r << " " << i;

  const auto none = send_wake_frames_to(*mac, {"not an address"}, {port});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no wake frame could leave this machine");
}

TEST(PeerPower, TheReportIsReadWithTheTokenAndEveryFailureIsNothing) {
  sivo::testing::StubHttpServer peer(
      [](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
        if (r.header("authorization") != "Bearer tok") {
          c.send_response(401, "application/json", R"({"ok":false})");
        } else if (r.target == "/api/mesh/power") {
          c.send_response(
              200, "application/json",
              R"({"device_name":"Desk","power":{"has_battery":true,"plugged":false,"battery_pct":61,)"
              R"("busy_with_person":false,"hot":false,"busy_note":null,"wake_mac":"00:1a:2b:3c:4d:5e"}})");
        } else {
          c.send_response(404, "text/plain", "no");
        }
      });
  HttpClient client;
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  const auto power = fetch_peer_power(client, base + "/", "tok");
  ASSERT_TRUE(power);
  EXPECT_EQ(power->device_name, "Desk");
  EXPECT_TRUE(power->report.has_battery);
  EXPECT_EQ(power->report.battery_pct, 61.0f);
  EXPECT_EQ(power->report.wake_mac, "00:1a:2b:3c:4d:5e");
  EXPECT_FALSE(fetch_peer_power(client, base, "wrong"));
  EXPECT_FALSE(fetch_peer_power(client, base + "/elsewhere", "tok"));

  sivo::testing::StubHttpServer partial(
      [](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
        c.send_response(200, "application/json",
                        R"({"power":{"has_battery":false,"plugged":true,"busy_with_person":false}})");
      });
  EXPECT_FALSE(fetch_peer_power(client, "http://127.0.0.1:" + std::to_string(partial.port()), "tok"))
      << "a report without \"hot\" does not read";
}

}  // namespace
}  // namespace sivo::mesh

namespace sivo::mesh {
namespace {

PowerReport report(bool plugged, std::optional<float> pct, bool busy, std::optional<std::string> mac = {}) {
  PowerReport r;
  r.plugged = plugged;
  r.has_battery = !plugged || pct.has_value();
  r.battery_pct = pct;
  r.busy_with_person = busy;
  if (busy) r.busy_note = "busy with someone's own work right now";
  r.wake_mac = std::move(mac);
  return r;
}

PeerCandidate here(std::optional<PowerReport> power) {
  return {.device_id = "me", .name = "Here", .power = std::move(power), .local = true, .awake = true};
}

PeerCandidate peer(std::string id, std::optional<PowerReport> power, bool awake) {
  return {.device_id = id,
          .name = "Peer " + id,
          .base_url = "http://10.0.0.9:18000",
          .power = std::move(power),
          .awake = awake};
}

TEST(ChoosePlacement, TheBestScoreTakesTheWorkAndEveryOtherPeerSaysWhyNot) {
  const std::string mac = "00:1a:2b:3c:4d:5e";
  const struct {
    const char* what;
    std::vector<PeerCandidate> candidates;
    bool long_job;
    const char* chosen;                  // "" for here
    std::vector<std::string> ruled_out;  // per candidate, "" for none
  } cases[] = {
      {"plugged and idle here beats an idle peer",
       {peer("b", report(true, {}, false), true), here({})},
       false,
       "",
       {"", ""}},
      {"on battery here loses to a plugged peer",
       {peer("b", report(true, {}, false), true), here(report(false, 90.0f, false))},
       false,
       "b",
       {"", ""}},
      {"busy here loses to a plugged sleeping peer that can be woken",
       {peer("b", report(true, {}, false, mac), false), here(report(true, {}, true))},
       true,
       "b",
       {"", ""}},
      {"a peer on its battery is never worth it",
       {peer("b", report(false, 80.0f, false), true), here({})},
       false,
       "",
       {"", ""}},
      {"a silent peer without a report is unknown and never chosen",
       {peer("b", std::nullopt, false), here(report(true, {}, true))},
       false,
       "",
       {"power_unknown", ""}},
      {"battery at 30 % rules a peer out for either work; 60 % only for long work",
       {peer("b", report(false, 30.0f, false), true), peer("c", report(false, 60.0f, false), true),
        here(report(true, {}, true))},
       true,
       "",
       {"own_battery", "own_battery", ""}},
      {"at 60 % a short job may go",
       {peer("c", report(false, 60.0f, false), true), here(report(false, 10.0f, true))},
       false,
       "",
       {"", ""}},
      {"asleep on battery, or with an address that does not read, is asleep",
       {peer("b", report(false, 90.0f, false, mac), false),
        peer("c", report(true, {}, false, "00:1a:2b:3c:4d:5"), false), here(report(true, {}, true))},
       false,
       "",
       {"asleep", "asleep", ""}},
      {"equal peers: the earlier one",
       {peer("b", report(true, {}, false), true), peer("c", report(true, {}, false), true),
        here(report(true, {}, true))},
       false,
       "b",
       {"", "", ""}},
  };
  for (const auto& c : cases) {
    const Placement placement = choose_placement(c.candidates, c.long_job);
    EXPECT_EQ(placement.chosen ? placement.chosen->device_id : "", c.chosen) << c.what;
    ASSERT_EQ(placement.entries.size(), c.ruled_out.size()) << c.what;
    for (size_t i = 0; i < c.ruled_out.size(); ++i) {
      EXPECT_EQ(placement.entries[i].ruled_out.value_or(""), c.ruled_out[i]) << c.what << " #" << i;
      EXPECT_EQ(placement.entries[i].home, placement.chosen && c.candidates[i].device_id == c.chosen)
          << c.what;
    }
  }
}

TEST(ChoosePlacement, TheWakeAddressIsUsedOnlyForAChosenSleeperThatNeedsIt) {
  const std::string mac = "00:1a:2b:3c:4d:5e";
  EXPECT_TRUE(wake_address_to_use(peer("b", report(true, {}, false, mac), false), true).has_value());
  EXPECT_FALSE(wake_address_to_use(peer("b", report(true, {}, false, mac), true), true).has_value())
      << "awake";
  EXPECT_FALSE(wake_address_to_use(peer("b", report(true, {}, false), false), true).has_value())
      << "no address";
  const Placement placement =
      choose_placement({peer("b", report(true, {}, false, mac), false), here({})}, false);
  const nlohmann::json shown = placement_to_json(placement, nlohmann::json::array({{{"device_id", "x"}}}));
  EXPECT_TRUE(shown["home"].is_null());
  ASSERT_EQ(shown["peers"].size(), 2u);
  EXPECT_EQ(shown["peers"][1]["local"], true);
  EXPECT_TRUE(shown["peers"][0]["ruled_out"].is_null());
  EXPECT_EQ(shown["turned_down"].size(), 1u);
}

}  // namespace
}  // namespace sivo::mesh

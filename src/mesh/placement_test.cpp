// Placement from a device's power: the score and verdict of each kind of device, where wake frames
// go and what one holds (received on loopback), and reading another device's report.
#include "mesh/placement.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

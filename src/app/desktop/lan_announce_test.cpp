#include "app/desktop/lan_announce.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

namespace sivo::app::desktop {
namespace {

using namespace std::chrono_literals;

TEST(LanAnnounce, PayloadAndAcceptanceTable) {
  EXPECT_EQ(
      lan_announce_payload("dev-1", "Desk", 18001),
      R"({"device_id":"dev-1","device_name":"Desk","server_port":18001,"type":"sivo_announce","version":"1.3.2"})");
  struct Case {
    std::string datagram;
    std::optional<std::string> id, name, endpoint;
  };
  const Case cases[] = {
      {R"({"type":"sivo_announce","device_id":"d2","device_name":"Lab","server_port":18001})", "d2", "Lab",
       "http://192.168.1.20:18001"},
      {R"({"type":"sivo_announce","device_id":"d2"})", "d2", "Sivo Device", "http://192.168.1.20:18000"},
      {R"({"type":"sivo_announce","device_id":"d2","server_port":-5,"device_name":7})", "d2", "Sivo Device",
       "http://192.168.1.20:18000"},
      {R"({"type":"sivo_announce","device_id":"d2","server_port":83537})", "d2", "Sivo Device",
       "http://192.168.1.20:18001"},
      {"{\"type\":\"sivo_announce\",\"device_id\":\"d\\u001b[2J3\",\"device_name\":\"A\\u0007\\u0085B\\n\"}",
       "d[2J3", "AB", "http://192.168.1.20:18000"},
      {R"({"type":"sivo_announce","device_id":"  "})", {}, {}, {}},
      {R"({"type":"sivo_announce","device_name":"x"})", {}, {}, {}},
      {R"({"type":"sivo_announce","device_id":"own"})", {}, {}, {}},
      {R"({"type":"other","device_id":"d2"})", {}, {}, {}},
      {"not json", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto peer = accept_lan_announce(c.datagram, "192.168.1.20", "own");
    ASSERT_EQ(peer.has_value(), c.id.has_value()) << c.datagram;
    if (!peer) continue;
    EXPECT_EQ(peer->device_id, *c.id) << c.datagram;
    EXPECT_EQ(peer->name, *c.name) << c.datagram;
    EXPECT_EQ(peer->endpoint, *c.endpoint) << c.datagram;
  }
}

TEST(LanAnnounce, DeviceTableReportsNewAndMovedOnly) {
  server::DesktopDevice device;
  EXPECT_TRUE(device.lan_heard.empty());
  const struct {
    const char* id;
    const char* address;
    bool news;
  } cases[] = {
      {"d", "10.0.0.1:18099", true},   // first heard
      {"d", "10.0.0.1:18099", false},  // the same place again
      {"d", "10.0.0.2:18099", true},   // moved
      {"e", "10.0.0.2:18099", true},   // another device at the same place
      {"d", "10.0.0.2:18099", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server::note_lan_device(device, c.id, c.address), c.news) << c.id << " " << c.address;
  const std::map<std::string, std::string> expected{{"d", "10.0.0.2:18099"}, {"e", "10.0.0.2:18099"}};
  EXPECT_EQ(device.lan_heard, expected);
}

uint16_t lan_test_free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Two announcers on loopback, each sending to the other's port: each one's mesh peer list gets the
// other as a LAN peer, and only while LAN discovery is on at both.
TEST(LanAnnounce, TwoDevicesOnLoopbackSeeEachOtherOnlyWhenAllowed) {
  const uint16_t port_a = lan_test_free_udp_port();
  const uint16_t port_b = lan_test_free_udp_port();
  auto config = [](std::string id, uint16_t bind, uint16_t target, uint16_t server) {
    LanAnnounceConfig c;
    c.device_id = std::move(id);
    c.device_name = "Dev";
    c.server_port = server;
    c.target_address = "127.0.0.1";
    c.target_port = target;
    c.bind_port = bind;
    c.cycle = 50ms;
    c.idle_check = 20ms;
    return c;
  };
  auto list_a = std::make_shared<mesh::MeshPeerList>(std::filesystem::path());
  auto list_b = std::make_shared<mesh::MeshPeerList>(std::filesystem::path());
  list_b->set_lan_discovery(true);
  auto desktop_a = std::make_shared<server::Guarded<server::DesktopState>>();
  auto desktop_b = std::make_shared<server::Guarded<server::DesktopState>>();
  auto heard = [](const server::DesktopStateHandle& d) {
    return d->read([](const server::DesktopState& s) { return s.device.lan_heard; });
  };
  LanAnnouncer a(config("dev-a", port_a, port_b, 18001), list_a, desktop_a);
  LanAnnouncer b(config("dev-b", port_b, port_a, 18002), list_b, desktop_b);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(list_b->peers().empty());  // a is off: it sends nothing and reads nothing
  EXPECT_TRUE(list_a->peers().empty());
  EXPECT_TRUE(heard(desktop_a).empty());

  list_a->set_lan_discovery(true);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while ((list_a->peers().empty() || list_b->peers().empty()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  const auto b_peers = list_b->peers();
  ASSERT_EQ(b_peers.size(), 1u);
  EXPECT_EQ(b_peers[0].device_id, "dev-a");
  EXPECT_EQ(b_peers[0].platform, "lan");
  EXPECT_TRUE(b_peers[0].online);
  EXPECT_EQ(b_peers[0].last_seen, "http://127.0.0.1:18001");
  const auto a_peers = list_a->peers();
  ASSERT_EQ(a_peers.size(), 1u);
  EXPECT_EQ(a_peers[0].device_id, "dev-b");
  const std::map<std::string, std::string> a_heard{{"dev-b", "127.0.0.1:" + std::to_string(port_b)}};
  EXPECT_EQ(heard(desktop_a), a_heard);

  // Switched off again: the list no longer shows its LAN peers.
  list_a->set_lan_discovery(false);
  EXPECT_TRUE(list_a->peers().empty());
}

TEST(LanAnnounce, ConfigFromEnvironment) {
  struct MapEnv final : Env {
    std::map<std::string, std::string> values;
    std::optional<std::string> read(std::string_view name) const override {
      auto it = values.find(std::string(name));
      return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
  } env;
  auto c = lan_announce_config(env, "d", "n", 18000);
  EXPECT_EQ(c.target_address, "255.255.255.255");
  EXPECT_EQ(c.target_port, 18099);
  EXPECT_EQ(c.bind_port, 18099);
  env.values = {{"SIVO_LAN_ANNOUNCE_TARGET", "127.0.0.1:4000"}, {"SIVO_LAN_ANNOUNCE_PORT", "4001"}};
  c = lan_announce_config(env, "d", "n", 18000);
  EXPECT_EQ(c.target_address, "127.0.0.1");
  EXPECT_EQ(c.target_port, 4000);
  EXPECT_EQ(c.bind_port, 4001);
  env.values = {{"SIVO_LAN_ANNOUNCE_TARGET", "example.com:4000"}, {"SIVO_LAN_ANNOUNCE_PORT", "70000"}};
  c = lan_announce_config(env, "d", "n", 18000);
  EXPECT_EQ(c.target_address, "255.255.255.255");
  EXPECT_EQ(c.bind_port, 18099);
  EXPECT_EQ(c.cycle, std::chrono::milliseconds(10000));
  EXPECT_EQ(c.idle_check, std::chrono::milliseconds(2000));
  // The cycle only shortens: tests set it to a second or less; the switch is looked at no less
  // often than once a cycle.
  for (const auto& [value, cycle, idle] :
       std::vector<std::tuple<std::string, int, int>>{{"500", 500, 500},
                                                      {"20", 100, 100},
                                                      {"3000", 3000, 2000},
                                                      {"60000", 10000, 2000},
                                                      {"soon", 10000, 2000}}) {
    env.values = {{"SIVO_LAN_ANNOUNCE_CYCLE_MS", value}};
    EXPECT_EQ(lan_announce_config(env, "d", "n", 18000).cycle, std::chrono::milliseconds(cycle)) << value;
    EXPECT_EQ(lan_announce_config(env, "d", "n", 18000).idle_check, std::chrono::milliseconds(idle)) << value;
  }
}

}  // namespace
}  // namespace sivo::app::desktop

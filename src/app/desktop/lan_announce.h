// LAN announce: when the owner allows it (settings "domain_settings", member
// "allow_lan_discovery", held as the LAN discovery switch of the node's mesh peer list), the window
// tells other devices on the local network that it exists, in one small JSON datagram over UDP,
// and listens for theirs. Announces are hints from anyone on the network: control characters are
// stripped, one without a device id is dropped, and they only add or refresh LAN peers of the
// node's mesh peer list (never a peer known another way).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/env.h"
#include "mesh/peer_list.h"
#include "server/desktop_state.h"

namespace sivo::app::desktop {

inline constexpr uint16_t kLanAnnouncePort = 18099;

struct LanPeer {
  std::string device_id;
  std::string name;
  std::string endpoint;  // "http://<sender address>:<announced port>"
};

// The datagram: {"device_id","device_name","server_port","type":"sivo_announce","version":"1.3.2"}.
std::string lan_announce_payload(std::string_view device_id, std::string_view device_name,
                                 uint16_t server_port);

// The peer an announce names; nothing for text that is not an announce, one from this device, or
// one without a usable device id.
std::optional<LanPeer> accept_lan_announce(std::string_view datagram, std::string_view sender_address,
                                           std::string_view own_device_id);

// Where announces go and where they are heard: SIVO_LAN_ANNOUNCE_TARGET ("a.b.c.d:port", default
// 255.255.255.255:18099) and SIVO_LAN_ANNOUNCE_PORT (the port bound, default 18099); and the cycle
// of sending and reading, SIVO_LAN_ANNOUNCE_CYCLE_MS (100-10000, default 10000: tests shorten it).
struct LanAnnounceConfig {
  std::string device_id;
  std::string device_name;
  uint16_t server_port = 0;
  std::string target_address = "255.255.255.255";
  uint16_t target_port = kLanAnnouncePort;
  uint16_t bind_port = kLanAnnouncePort;
  std::chrono::milliseconds cycle{10000};
  std::chrono::milliseconds idle_check{2000};
};
LanAnnounceConfig lan_announce_config(const Env& env, std::string device_id, std::string device_name,
                                      uint16_t server_port);

// The mesh record of a LAN peer: platform "lan", online, its endpoint as `last_seen`.
mesh::PeerInfo lan_peer_info(const LanPeer& peer);

// The announce thread: sends and reads once a cycle while the peer list's LAN discovery switch is
// on, sleeps otherwise; every accepted announce goes into the peer list, and where it came from
// into the window's record of this device (`DesktopDevice::lan_heard`), which decides when a
// device is named in the log as discovered.
class LanAnnouncer {
 public:
  LanAnnouncer(LanAnnounceConfig config, std::shared_ptr<mesh::MeshPeerList> peers,
               server::DesktopStateHandle desktop);
  ~LanAnnouncer();
  // False when the socket cannot be set up (then LAN announce is off for this run).
  bool start();

 private:
  void run();
  LanAnnounceConfig config_;
  std::shared_ptr<mesh::MeshPeerList> peers_;
  server::DesktopStateHandle desktop_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sivo::app::desktop

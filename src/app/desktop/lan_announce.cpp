#include "app/desktop/lan_announce.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/env_table.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo::app::desktop {
namespace {

constexpr size_t kDatagramBytes = 2048;
constexpr size_t kMaxNameChars = 64;

// Control characters (C0, DEL, C1) removed and white space trimmed; invalid UTF-8 replaced.
std::string clean_text(std::string_view raw) {
  const std::string valid = text::lossy_utf8(raw);
  std::string out;
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls are U+0080..U+009F: 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9f) {
      ++i;
      continue;
    }
    out += static_cast<char>(c);
  }
  return std::string(text::trim(out));
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n == 0 || n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

}  // namespace

std::string lan_announce_payload(std::string_view device_id, std::string_view device_name,
                                 uint16_t server_port) {
  nlohmann::json payload{{"device_id", device_id},
                         {"device_name", device_name},
                         {"server_port", server_port},
                         {"type", "sivo_announce"},
                         {"version", "1.3.2"}};
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<LanPeer> accept_lan_announce(std::string_view datagram, std::string_view sender_address,
                                           std::string_view own_device_id) {
  const auto j = parse_json_or_discarded(datagram);
  if (!j.is_object() || j.value("type", nlohmann::json()) != "sivo_announce") return std::nullopt;
  const std::string id = j.contains("device_id") && j["device_id"].is_string()
                             ? clean_text(j["device_id"].get<std::string>())
                             : "";
  if (id.empty() || id == own_device_id) return std::nullopt;
  uint16_t port = 18000;
  if (j.contains("server_port") && j["server_port"].is_number_unsigned())
    port = static_cast<uint16_t>(j["server_port"].get<uint64_t>() & 0xffff);
  std::string name = j.contains("device_name") && j["device_name"].is_string()
                         ? clean_text(j["device_name"].get<std::string>())
                         : "";
  name = text::utf8_prefix_chars(name, kMaxNameChars);
  if (name.empty()) name = "Sivo Device";
  return LanPeer{id, name, "http://" + std::string(sender_address) + ":" + std::to_string(port)};
}

LanAnnounceConfig lan_announce_config(const Env& env, std::string device_id, std::string device_name,
                                      uint16_t server_port) {
  LanAnnounceConfig config;
  config.device_id = std::move(device_id);
  config.device_name = std::move(device_name);
  config.server_port = server_port;
  if (auto target = env.get("SIVO_LAN_ANNOUNCE_TARGET")) {
    const auto t = text::trim(*target);
    const size_t colon = t.rfind(':');
    in_addr probe{};
    if (colon != std::string_view::npos &&
        ::inet_pton(AF_INET, std::string(t.substr(0, colon)).c_str(), &probe) == 1) {
      if (auto port = parse_port(t.substr(colon + 1))) {
        config.target_address = std::string(t.substr(0, colon));
        config.target_port = *port;
      }
    }
  }
  if (auto bind = env.get("SIVO_LAN_ANNOUNCE_PORT"))
    if (auto port = parse_port(text::trim(*bind))) config.bind_port = *port;
  config.cycle = env::milliseconds(env, "SIVO_LAN_ANNOUNCE_CYCLE_MS");
  // While discovery is off the switch is looked at every two seconds, or once a cycle when the
  // cycle is shorter: the owner's switch never waits longer than one round would.
  config.idle_check = std::min(config.idle_check, config.cycle);
  return config;
}

mesh::PeerInfo lan_peer_info(const LanPeer& peer) {
  mesh::PeerInfo info;
  info.device_id = peer.device_id;
  info.name = peer.name;
  info.platform = "lan";
  info.online = true;
  info.last_seen = peer.endpoint;
  return info;
}

LanAnnouncer::LanAnnouncer(LanAnnounceConfig config, std::shared_ptr<mesh::MeshPeerList> peers,
                           server::DesktopStateHandle desktop)
    : config_(std::move(config)), peers_(std::move(peers)), desktop_(std::move(desktop)) {}

LanAnnouncer::~LanAnnouncer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool LanAnnouncer::start() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return false;
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(config_.bind_port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  thread_ = std::thread([this] { run(); });
  return true;
}

void LanAnnouncer::run() {
  const std::string payload =
      lan_announce_payload(config_.device_id, config_.device_name, config_.server_port);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(config_.target_port);
  ::inet_pton(AF_INET, config_.target_address.c_str(), &target.sin_addr);
  // Sleeps in short steps so that the thread ends soon after it is asked to.
  auto nap = [this](std::chrono::milliseconds total) {
    const auto until = std::chrono::steady_clock::now() + total;
    while (!stop_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(total, std::chrono::milliseconds(50)));
  };
  while (!stop_) {
    if (!peers_->lan_discovery()) {
      nap(config_.idle_check);
      continue;
    }
    ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&target),
             sizeof target);
    char buffer[kDatagramBytes];
    for (;;) {
      sockaddr_in sender{};
      socklen_t size = sizeof sender;
      const ssize_t n =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &size);
      if (n < 0) break;
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &sender.sin_addr, ip, sizeof ip);
      auto peer =
          accept_lan_announce(std::string_view(buffer, static_cast<size_t>(n)), ip, config_.device_id);
      if (!peer) continue;
      peers_->upsert_mesh_peer(lan_peer_info(*peer));
      const std::string from = std::string(ip) + ":" + std::to_string(ntohs(sender.sin_port));
      const bool news = desktop_->write(
          [&](server::DesktopState& d) { return server::note_lan_device(d.device, peer->device_id, from); });
      if (news) log::out("[Mesh] Discovered device: " + peer->device_id + " at " + from);
    }
    nap(config_.cycle);
  }
}

}  // namespace sivo::app::desktop

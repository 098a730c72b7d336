#include "mesh/placement.h"

#include "mesh/peer_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"

namespace sivo::mesh {

PowerSummary summarize_peer_power(const PowerReport& report, bool awake) {
  PowerSummary s;
  s.battery_pct = report.battery_pct;
  s.has_battery = report.has_battery;
  s.plugged = report.plugged;
  s.awake = awake;
  s.wakeable = report.wake_mac && parse_wake_mac(*report.wake_mac).has_value();
  s.busy_with_person = report.busy_with_person;
  s.hot = report.hot;
  return s;
}

double power_placement_score(const PowerSummary& s) {
  double score = s.busy_with_person ? 15 : 50;
  if (s.hot) score -= 15;
  if (s.plugged || !s.has_battery) score += 10;
  return score;
}

PlacementVerdict describe_peer_power_refusal(const PowerSummary& s, bool long_job, bool preferred) {
  const double score = power_placement_score(s);
  auto wake_rule = [&]() -> PlacementVerdict {
    if (!s.wakeable) return PlacementRefused{"asleep and cannot be woken from here"};
    return PlacementNeedsWake{score - 5};
  };
  if (s.has_battery) {
    if (s.awake && preferred) return PlacementReady{score + 3};
    if (s.awake && s.plugged) return PlacementReady{score};
    if (s.awake && long_job)
      return PlacementRefused{"running on its own battery, and this job is long enough to flatten it"};
    if (s.awake) {
      const double pct = s.battery_pct ? static_cast<double>(*s.battery_pct) : 0.0;
      if (pct < 40)
        return PlacementRefused{"running on its own battery, down to " +
                                std::to_string(static_cast<long long>(std::round(pct))) + "%"};
      return PlacementReady{score - 40};
    }
    if (!s.plugged) return PlacementRefused{"asleep and running on its own battery"};
    return wake_rule();
  }
  if (s.awake && preferred) return PlacementReady{score + 3};
  if (s.awake) return PlacementReady{score};
  return wake_rule();
}

std::array<uint8_t, 102> wake_frame(const std::array<uint8_t, 6>& mac) {
  std::array<uint8_t, 102> frame{};
  for (size_t i = 0; i < 6; ++i) frame[i] = 0xFF;
  for (size_t r = 0; r < 16; ++r)
    for (size_t i = 0; i < 6; ++i) frame[6 + r * 6 + i] = mac[i];
  return frame;
}

std::vector<std::string> wake_destinations(std::string_view endpoint) {
  std::vector<std::string> out{"255.255.255.255"};
  std::string_view host = endpoint;
  if (const size_t scheme = host.find("://"); scheme != std::string_view::npos)
    host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find('/'));
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() : host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  in_addr address{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &address) != 1) return out;
  const uint32_t value = ntohl(address.s_addr);
  if ((value >> 24) == 127 || (value & 0xFF) == 255) return out;
  in_addr broadcast{};
  broadcast.s_addr = htonl(value | 0xFF);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &broadcast, text, sizeof text);
  out.emplace_back(text);
  return out;
}

Result<int> send_wake_frames_to(const std::array<uint8_t, 6>& mac,
                                const std::vector<std::string>& destinations,
                                const std::vector<uint16_t>& ports) {
  const auto frame = wake_frame(mac);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return fail(std::string("could not open a socket to send a wake frame: ") + std::strerror(errno));
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return fail("could not send a broadcast from this machine: " + why);
  }
  int sent = 0;
  for (const std::string& destination : destinations) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (inet_pton(AF_INET, destination.c_str(), &to.sin_addr) != 1) continue;
    for (const uint16_t port : ports) {
      to.sin_port = htons(port);
      if (::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
          static_cast<ssize_t>(frame.size()))
        ++sent;
    }
  }
  ::close(fd);
  if (sent == 0) return fail("no wake frame could leave this machine");
  return sent;
}

Result<int> send_wake_frames(const std::array<uint8_t, 6>& mac, std::string_view peer_endpoint) {
  return send_wake_frames_to(mac, wake_destinations(peer_endpoint), {9, 7});
}

std::optional<PeerPower> fetch_peer_power(HttpClient& client, std::string_view base_url,
                                          std::string_view token, std::chrono::milliseconds limit) {
  HttpRequest request = peer_request(client, base_url, token, "GET", "/api/mesh/power", limit);
  auto reply = client.fetch(std::move(request));
  if (!reply || reply->head.status < 200 || reply->head.status > 299) return std::nullopt;
  auto body = parse_json(reply->body);
  if (!body || !body->is_object() || !body->contains("power")) return std::nullopt;
  auto report = power_report_from_json((*body)["power"]);
  if (!report) return std::nullopt;
  PeerPower out{*report, {}};
  if (auto it = body->find("device_name"); it != body->end() && it->is_string()) out.device_name = *it;
  return out;
}

namespace {

// A device that never reported: on mains, idle, cool, without an address to wake.
PowerReport default_local_report() { return PowerReport{}; }

}  // namespace

Placement choose_placement(const std::vector<PeerCandidate>& candidates, bool long_job) {
  struct Scored {
    size_t index;
    double score;
  };
  std::vector<Scored> scored;
  Placement placement;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const PeerCandidate& c = candidates[i];
    PlacementEntry entry{.device_id = c.device_id, .device = c.name, .local = c.local};
    if (c.power) {
      entry.battery_pct = c.power->battery_pct;
      if (c.power->busy_note && !text::trim(*c.power->busy_note).empty())
        entry.busy_note = c.power->busy_note;
    }
    if (!c.power && !c.local) {
      entry.ruled_out = "power_unknown";
      placement.entries.push_back(std::move(entry));
      continue;
    }
    const PowerSummary view = summarize_peer_power(c.power ? *c.power : default_local_report(), c.awake);
    const PlacementVerdict verdict = describe_peer_power_refusal(view, long_job, c.local);
    if (const auto* ready = std::get_if<PlacementReady>(&verdict)) scored.push_back({i, ready->score});
    if (const auto* wake = std::get_if<PlacementNeedsWake>(&verdict)) scored.push_back({i, wake->score});
    if (!c.local &&
        std::holds_alternative<PlacementRefused>(describe_peer_power_refusal(view, long_job, false)))
      entry.ruled_out = c.awake ? "own_battery" : "asleep";
    placement.entries.push_back(std::move(entry));
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (!scored.empty() && !candidates[scored.front().index].local) {
    const std::string& id = candidates[scored.front().index].device_id;
    for (size_t i = 0; i < candidates.size(); ++i)
      if (candidates[i].device_id == id) {
        placement.chosen = candidates[i];
        break;
      }
    for (PlacementEntry& entry : placement.entries) entry.home = entry.device_id == id && !entry.local;
  }
  return placement;
}

nlohmann::json placement_to_json(const Placement& placement, const nlohmann::json& turned_down) {
  using nlohmann::json;
  json peers = json::array();
  for (const PlacementEntry& e : placement.entries) {
    json entry{{"device_id", e.device_id},
               {"device", e.device},
               {"local", e.local},
               {"home", e.home},
               {"ruled_out", e.ruled_out ? json(*e.ruled_out) : json(nullptr)}};
    if (e.battery_pct) entry["battery_pct"] = *e.battery_pct;
    if (e.busy_note) entry["busy_note"] = *e.busy_note;
    peers.push_back(std::move(entry));
  }
  json home = placement.chosen
                  ? json{{"device_id", placement.chosen->device_id}, {"device", placement.chosen->name}}
                  : json(nullptr);
  return json{{"home", std::move(home)},
              {"peers", std::move(peers)},
              {"turned_down", turned_down.is_array() ? turned_down : json::array()}};
}

std::optional<std::array<uint8_t, 6>> wake_address_to_use(const PeerCandidate& candidate, bool long_job) {
  if (!candidate.power || !candidate.power->wake_mac) return std::nullopt;
  const PowerSummary view = summarize_peer_power(*candidate.power, candidate.awake);
  if (!std::holds_alternative<PlacementNeedsWake>(
          describe_peer_power_refusal(view, long_job, candidate.local)))
    return std::nullopt;
  return parse_wake_mac(*candidate.power->wake_mac);
}

}  // namespace sivo::mesh

#include "mesh/endpoints.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/ip_address.h"
#include "core/json.h"
#include "core/text.h"

namespace sivo::mesh {
namespace {

bool ends_with_label(std::string_view host, std::string_view suffix) {
  return host == suffix.substr(1) || host.ends_with(suffix);
}

bool is_tailscale_v6(const IpAddress& address) {
  constexpr std::array<uint8_t, 6> kPrefix = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  return address.v6 && std::equal(kPrefix.begin(), kPrefix.end(), address.bytes.begin());
}

void add_candidate(std::vector<std::string>& out, const nlohmann::json& value) {
  if (value.is_string()) {
    const std::string text(text::trim(value.get_ref<const std::string&>()));
    if (!text.empty()) out.push_back(text);
    return;
  }
  if (value.is_object())
    for (const char* key : {"endpoint", "url"})
      if (auto it = value.find(key); it != value.end() && it->is_string()) return add_candidate(out, *it);
}

}  // namespace

uint16_t port_of_endpoint(std::string_view endpoint) {
  std::string_view rest = endpoint;
  if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos)
    rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || rest.find(']', colon) != std::string_view::npos) return 0;
  uint32_t port = 0;
  for (char c : rest.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return 0;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  return port > 65535 ? 0 : static_cast<uint16_t>(port);
}

std::optional<std::string> host_of_url(std::string_view url) {
  std::string_view rest = text::trim(url);
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    host = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (rest.find(':') != rest.rfind(':')) {
    host = rest;  // a bare IPv6 address: its colons are no port
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return text::ascii_lower(host);
}

std::string classify_endpoint_kind(std::string_view endpoint) {
  const auto host = host_of_url(endpoint);
  if (!host) return "direct";
  if (ends_with_label(*host, ".ts.net")) return "tailscale";
  if (ends_with_label(*host, ".trycloudflare.com")) return "tunnel";
  if (*host == "localhost" || ends_with_label(*host, ".localhost") || ends_with_label(*host, ".local") ||
      ends_with_label(*host, ".lan") || ends_with_label(*host, ".home.arpa") ||
      host->find('.') == std::string::npos)
    if (!parse_ip_address(*host)) return "lan";
  if (auto address = parse_ip_address(*host)) {
    if (is_tailscale_v6(*address)) return "tailscale";
    switch (classify_address(*address)) {
      case AddressClass::shared_cgnat:
        return "tailscale";
      case AddressClass::private_network:
      case AddressClass::link_local:
      case AddressClass::loopback:
        return "lan";
      default:
        return "direct";
    }
  }
  return "direct";
}

int endpoint_kind_rank(std::string_view kind) {
  if (kind == "tailscale") return 0;
  if (kind == "tunnel") return 1;
  if (kind == "direct") return 2;
  if (kind == "lan") return 3;
  return 4;
}

void add_endpoint_candidate(std::vector<EndpointCandidate>& list, const std::optional<std::string>& endpoint,
                            std::optional<std::string_view> source) {
  if (!endpoint) return;
  const auto normal = normalize_peer_endpoint(*endpoint);
  if (!normal || std::ranges::any_of(list, [&](const EndpointCandidate& c) { return c.endpoint == *normal; }))
    return;
  const std::string kind = source ? std::string(*source) : classify_endpoint_kind(*normal);
  list.push_back({static_cast<uint8_t>(endpoint_kind_rank(kind)), *normal});
}

std::optional<std::string> pick_peer_endpoint(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  std::vector<std::string> candidates;
  if (auto it = record.find("endpoint"); it != record.end()) add_candidate(candidates, *it);
  if (auto it = record.find("endpoint_candidates"); it != record.end() && it->is_array())
    for (const auto& value : *it) add_candidate(candidates, value);
  if (auto it = record.find("endpoints"); it != record.end() && it->is_object())
    for (const auto& [kind, value] : it->items()) add_candidate(candidates, value);
  // The record's capabilities (a JSON text, or an object) may name more: the merge of a device's
  // records puts the others' endpoints there.
  if (auto it = record.find("capabilities"); it != record.end()) {
    nlohmann::json caps = *it;
    if (caps.is_string()) caps = parse_json(caps.get<std::string>()).value_or(nlohmann::json());
    if (caps.is_object()) {
      if (auto c = caps.find("endpoint_candidates"); c != caps.end() && c->is_array())
        for (const auto& value : *c) add_candidate(candidates, value);
      if (auto e = caps.find("endpoints"); e != caps.end() && e->is_object())
        for (const auto& [kind, value] : e->items()) add_candidate(candidates, value);
    }
  }
  std::optional<std::string> best;
  int best_rank = 4;
  for (const auto& candidate : candidates) {
    const int rank = endpoint_kind_rank(classify_endpoint_kind(candidate));
    if (rank < best_rank) {
      best = candidate;
      best_rank = rank;
    }
  }
  return best;
}

std::string normalize_server_base_url(std::string_view address) {
  std::string_view t = text::trim(address);
  while (t.ends_with('/')) t.remove_suffix(1);
  if (t.empty()) return "http://127.0.0.1:18000";
  const std::string lowered = text::ascii_lower(t);
  if (lowered.starts_with("http://") || lowered.starts_with("https://")) return std::string(t);
  const bool bracketed_v6 = t.starts_with('[');
  const auto port_colon = bracketed_v6 ? t.find("]:") : t.rfind(':');
  const bool has_port = port_colon != std::string_view::npos && (bracketed_v6 || t.find(':') == port_colon);
  return "http://" + std::string(t) + (has_port ? "" : ":18000");
}

OutboundPolicy peer_address_policy() {
  OutboundPolicy policy;
  policy.admit_local_network = true;
  return policy;
}

std::optional<std::string> normalize_peer_endpoint(std::string_view text) {
  std::string endpoint(text::trim(text));
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (endpoint.empty()) return std::nullopt;
  const std::string lower = text::ascii_lower(endpoint);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) endpoint = "http://" + endpoint;
  if (!screen_url_without_lookup(endpoint, peer_address_policy())) return std::nullopt;
  return endpoint;
}

bool is_loopback_endpoint(std::string_view endpoint) {
  const auto host = host_of_url(endpoint);
  if (!host) return false;
  if (*host == "localhost" || ends_with_label(*host, ".localhost")) return true;
  const auto address = parse_ip_address(*host);
  return address && classify_address(*address) == AddressClass::loopback;
}

}  // namespace sivo::mesh

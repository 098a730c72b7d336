#include "mesh/endpoints.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <tuple>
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

// The host of an endpoint, lower-cased; nothing when it has none or it is this machine (a loopback
// or the unspecified address is never a peer's).
std::optional<std::string> peer_host(std::string_view endpoint) {
  auto host = host_of_url(endpoint);
  if (!host || is_loopback_endpoint(endpoint)) return std::nullopt;
  if (const auto address = parse_ip_address(*host); address && classify_address(*address) == AddressClass::unspecified)
    return std::nullopt;
  return host;
}

bool is_private_ipv4(uint8_t first, uint8_t second) {
  return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

// Link-local and private IPv6: fe80::/10 and fc00::/7.
bool is_lan_v6(const IpAddress& address) {
  return address.v6 && ((address.bytes[0] & 0xfe) == 0xfc || (address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80));
}

}  // namespace

uint16_t port_of_endpoint(std::string_view endpoint) {
  std::string_view rest = text::trim(endpoint);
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
  const std::string lower = text::ascii_lower(text::trim(endpoint));
  const std::string host = peer_host(endpoint).value_or("");
  if (host.ends_with(".ts.net") || host.ends_with(".beta.tailscale.net")) return "tailscale";
  const auto address = parse_ip_address(host);
  if (address && (is_tailscale_v6(*address) || classify_address(*address) == AddressClass::shared_cgnat))
    return "tailscale";
  // The whole endpoint is looked at: a tunnel's name may stand behind a path too.
  for (const auto suffix : {".trycloudflare.com", ".cfargotunnel.com"})
    if (lower.find(suffix) != std::string::npos) return "tunnel";
  if (host.ends_with(".local")) return "lan";
  if (address && !address->v6 &&
      (is_private_ipv4(address->bytes[0], address->bytes[1]) || (address->bytes[0] == 169 && address->bytes[1] == 254)))
    return "lan";
  if (address && is_lan_v6(*address)) return "lan";
  return "direct";
}

int endpoint_kind_priority(std::string_view kind) {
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
  list.push_back({static_cast<uint8_t>(endpoint_kind_priority(kind)), *normal});
}

namespace {

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
}

// The candidates an object names: "endpoint_candidates" (each an object with its endpoint and the
// source word it was learnt as, or a bare endpoint text whose kind is read from it) and
// "endpoints" (kind -> endpoint).
void add_named_candidates(std::vector<EndpointCandidate>& list, const nlohmann::json& object) {
  if (auto c = object.find("endpoint_candidates"); c != object.end() && c->is_array())
    for (const auto& value : *c) {
      if (value.is_string()) {
        add_endpoint_candidate(list, value.get<std::string>(), std::nullopt);
        continue;
      }
      if (!value.is_object()) continue;
      const auto source = text_member(value, "source");
      add_endpoint_candidate(list, text_member(value, "endpoint"),
                             source ? std::optional<std::string_view>(*source) : std::nullopt);
    }
  if (auto e = object.find("endpoints"); e != object.end() && e->is_object())
    for (const auto& [kind, value] : e->items())  // nlohmann's object keeps its names in order
      if (value.is_string()) add_endpoint_candidate(list, value.get<std::string>(), kind);
}

}  // namespace

std::optional<std::string> pick_peer_endpoint(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  std::vector<EndpointCandidate> list;
  add_endpoint_candidate(list, text_member(record, "endpoint"), std::nullopt);
  // A discovery listing names a device's other endpoints on its record itself; the capabilities
  // (a JSON text, or an object) name them with the kind each was learnt as. A rank either carries
  // is not trusted: it is worked out again.
  add_named_candidates(list, record);
  nlohmann::json caps = record.value("capabilities", nlohmann::json());
  if (caps.is_string()) caps = parse_json(caps.get<std::string>()).value_or(nlohmann::json());
  if (caps.is_object()) add_named_candidates(list, caps);
  std::ranges::sort(list, [](const EndpointCandidate& a, const EndpointCandidate& b) {
    return std::tie(a.priority, a.endpoint) < std::tie(b.priority, b.endpoint);
  });
  if (list.empty()) return std::nullopt;
  return list.front().endpoint;
}

std::string normalize_server_base_url(std::string_view address) {
  std::string_view t = text::trim(address);
  while (t.ends_with('/')) t.remove_suffix(1);
  if (t.empty()) return "http://127.0.0.1:18000";
  const std::string lowered = text::ascii_lower(t);
  if (lowered.starts_with("http://") || lowered.starts_with("https://")) return std::string(t);
  // A port is a number up to 65535 after the last ":"; anything else after it is part of the host.
  const size_t colon = t.rfind(':');
  const std::string_view after = colon == std::string_view::npos ? std::string_view() : t.substr(colon + 1);
  uint16_t port = 0;
  const auto [end, failed] = std::from_chars(after.data(), after.data() + after.size(), port);
  const bool has_port = colon != std::string_view::npos && !after.empty() && failed == std::errc() &&
                        end == after.data() + after.size();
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

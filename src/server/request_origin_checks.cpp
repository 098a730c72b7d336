#include "server/request_origin_checks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

#include "core/text.h"
#include "server/cors_layer.h"
#include "server/header_text.h"

namespace sivo::server {
namespace {

enum class Literal { none, loopback, other };

// The canonical text of an IP literal (inet_ntop form), or nothing for a name.
std::optional<std::string> canonical_ip(std::string_view text, Literal* kind = nullptr) {
  const std::string s(text);
  char buffer[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    if (kind) *kind = (ntohl(v4.s_addr) >> 24) == 127 ? Literal::loopback : Literal::other;
    return std::string(inet_ntop(AF_INET, &v4, buffer, sizeof buffer));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (kind) *kind = IN6_IS_ADDR_LOOPBACK(&v6) ? Literal::loopback : Literal::other;
    return std::string(inet_ntop(AF_INET6, &v6, buffer, sizeof buffer));
  }
  if (kind) *kind = Literal::none;
  return std::nullopt;
}

// Whether the text is an IP literal, and a loopback one; no canonical text is written (a host
// check on every request needs only this).
Literal literal_kind(std::string_view text) {
  char buffer[INET6_ADDRSTRLEN + 1] = {};
  if (text.size() >= sizeof buffer) return Literal::none;
  text.copy(buffer, text.size());
  in_addr v4{};
  if (inet_pton(AF_INET, buffer, &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127 ? Literal::loopback : Literal::other;
  in6_addr v6{};
  if (inet_pton(AF_INET6, buffer, &v6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&v6) ? Literal::loopback : Literal::other;
  return Literal::none;
}

bool is_port(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host of an authority text ("name", "name:port", "[v6]", "[v6]:port"), lower-cased, with
// trailing dots of a name dropped; nothing when the text is not a plain authority.
std::optional<std::string> authority_host(std::string_view authority) {
  const std::string a = text::ascii_lower(trim_blanks(authority));
  std::string_view rest = a;
  std::string host;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && is_port(rest.substr(1)))) return std::nullopt;
    Literal kind = Literal::none;
    if (!canonical_ip(host, &kind) || host.find(':') == std::string::npos) return std::nullopt;
    return host;
  }
  const size_t colon = rest.find(':');
  if (colon != std::string_view::npos) {
    if (!is_port(rest.substr(colon + 1))) return std::nullopt;
    rest = rest.substr(0, colon);
  }
  while (rest.ends_with('.')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  for (const char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(rest);
}

// A host compared with a list entry: IP literals by their canonical form, names as lower-case text.
bool same_host(std::string_view a, std::string_view b) {
  const auto ca = canonical_ip(a);
  const auto cb = canonical_ip(b);
  if (ca || cb) return ca && cb && *ca == *cb;
  return text::ascii_iequals(a, b);
}

bool is_unspecified(std::string_view address) {
  const auto c = canonical_ip(address);
  return !c || *c == "0.0.0.0" || *c == "::";
}

// "scheme://authority" of a URL, lower-cased, and its host; nothing when it is not http(s).
std::optional<std::pair<std::string, std::string>> url_origin(std::string_view url) {
  const std::string lower = text::ascii_lower(trim_blanks(url));
  std::string_view rest = lower;
  std::string_view scheme;
  if (rest.starts_with("http://")) {
    scheme = "http";
  } else if (rest.starts_with("https://")) {
    scheme = "https";
  } else {
    return std::nullopt;
  }
  rest.remove_prefix(scheme.size() + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  auto host = authority_host(authority);
  if (!host) return std::nullopt;
  return std::make_pair(std::string(scheme) + "://" + std::string(authority), std::move(*host));
}

}  // namespace

std::vector<std::string> local_interface_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, freeifaddrs);
  char buffer[INET6_ADDRSTRLEN] = {};
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
      if (inet_ntop(AF_INET, &a->sin_addr, buffer, sizeof buffer)) out.emplace_back(buffer);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
      if (inet_ntop(AF_INET6, &a->sin6_addr, buffer, sizeof buffer)) out.emplace_back(buffer);
    }
  }
  return out;
}

OriginPolicy make_origin_policy(const ServerAddresses& addresses) {
  OriginPolicy policy;
  policy.port = addresses.port;
  const std::string port = std::to_string(addresses.port);
  if (is_unspecified(addresses.bind_host)) {
    policy.own_hosts = local_interface_addresses();
  } else {
    policy.own_hosts.push_back(text::ascii_lower(addresses.bind_host));
  }
  if (addresses.tailscale_address) policy.own_hosts.push_back(*addresses.tailscale_address);
  policy.origins = {"http://127.0.0.1:" + port, "http://localhost:" + port, "http://[::1]:" + port};
  if (addresses.public_endpoint) {
    if (auto origin = url_origin(*addresses.public_endpoint)) {
      policy.origins.push_back(std::move(origin->first));
      policy.own_hosts.push_back(std::move(origin->second));
    }
  }
  const CorsPolicy cors(addresses.port, addresses.desktop_shell, addresses.trusted_origins);
  for (const auto& origin : cors.allowed_origins()) policy.origins.push_back(origin);
  return policy;
}

bool is_allowed_host(std::optional<std::string_view> host, const OriginPolicy& policy,
                     std::string_view connection_address) {
  if (!host) return false;
  const auto name = authority_host(*host);
  if (!name) return false;
  const Literal kind = literal_kind(*name);
  if (*name == "localhost" || kind == Literal::loopback) return true;
  for (const auto& own : policy.own_hosts)
    if (same_host(*name, own)) return true;
  return kind != Literal::none && !connection_address.empty() && !is_unspecified(connection_address) &&
         same_host(*name, connection_address);
}

bool is_allowed_origin(std::optional<std::string_view> origin, const OriginPolicy& policy,
                       std::optional<std::string_view> host, std::string_view connection_address) {
  if (!origin) return true;
  if (std::find(policy.origins.begin(), policy.origins.end(), *origin) != policy.origins.end()) return true;
  if (!is_allowed_host(host, policy, connection_address)) return false;
  return text::ascii_lower(*origin) == "http://" + text::ascii_lower(trim_blanks(*host));
}

bool needs_origin_check(const http::Request& request) {
  const std::string_view m = request.method;
  if (m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE") return true;
  const auto upgrade = request.headers.get("upgrade");
  return upgrade && text::ascii_lower(*upgrade).find("websocket") != std::string::npos;
}

std::optional<http::Response> request_origin_refusal(const OriginPolicy& policy,
                                                     const http::Request& request) {
  const auto host = header_text(request.headers, "host");
  if (request.peer.via_tunnel) {
    // The tunnel's origin listener admits only the tunnel's own host; a page of the tunnel's
    // address is its only same origin (the service serves it over HTTPS).
    if (needs_origin_check(request) && request.headers.has("origin")) {
      const auto origin = header_text(request.headers, "origin");
      if (!origin || !host ||
          text::ascii_lower(*origin) != "https://" + text::ascii_lower(trim_blanks(*host)))
        return http::Response::error(403, "Requests from this origin are not allowed.");
    }
    return std::nullopt;
  }
  if (!is_allowed_host(host, policy, request.local_address)) {
    return http::Response::error(421, "This server answers only to its own host names.");
  }
  if (needs_origin_check(request)) {
    // An origin header that is not text is as foreign as any other.
    const bool has_origin = request.headers.has("origin");
    const auto origin = header_text(request.headers, "origin");
    if (has_origin && (!origin || !is_allowed_origin(origin, policy, host, request.local_address))) {
      return http::Response::error(403, "Requests from this origin are not allowed.");
    }
  }
  return std::nullopt;
}

}  // namespace sivo::server

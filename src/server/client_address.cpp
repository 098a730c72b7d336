#include "server/client_address.h"

#include <arpa/inet.h>

#include <array>

#include "core/text.h"
#include "server/header_text.h"

namespace sivo::server {
namespace {

constexpr std::array<std::string_view, 12> kProxyMarkerHeaders = {
    "cf-ray",         "cf-connecting-ip", "cf-ipcountry",      "cf-visitor",
    "cf-worker",      "cdn-loop",         "x-real-ip",         "x-client-ip",
    "true-client-ip", "fly-client-ip",    "x-forwarded-proto", "x-forwarded-port",
};

constexpr std::array<std::string_view, 3> kHostHeaders = {"x-forwarded-host", "x-original-host", "host"};

// Calls `piece` for each trimmed, non-empty comma-separated piece; stops when it returns true.
template <class F>
bool any_piece(std::string_view list, F piece) {
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view item = trim_blanks(list.substr(0, comma));
    if (!item.empty() && piece(item)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// The host of an origin or referer value: after "://", up to the first "/", "?" or "#".
std::string_view url_host_part(std::string_view value) {
  const size_t scheme = value.find("://");
  if (scheme != std::string_view::npos) value.remove_prefix(scheme + 3);
  return trim_blanks(value.substr(0, value.find_first_of("/?#")));
}

// The headers that tell a proxy handled the request, in the order of their bits below: the
// markers a proxy adds, "forwarded", the host headers and the forwarded-for list, then the origin
// and referer.
constexpr size_t kMarkers = kProxyMarkerHeaders.size();
constexpr size_t kForwarded = kMarkers;
constexpr size_t kFirstHost = kForwarded + 1;
constexpr size_t kForwardedFor = kFirstHost + kHostHeaders.size();
constexpr size_t kOrigin = kForwardedFor + 1;
constexpr size_t kReferer = kOrigin + 1;
constexpr size_t kWatchedHeaders = kReferer + 1;

constexpr std::array<std::string_view, kWatchedHeaders> watched_headers() {
  std::array<std::string_view, kWatchedHeaders> names{};
  for (size_t i = 0; i < kMarkers; ++i) names[i] = kProxyMarkerHeaders[i];
  names[kForwarded] = "forwarded";
  for (size_t i = 0; i < kHostHeaders.size(); ++i) names[kFirstHost + i] = kHostHeaders[i];
  names[kForwardedFor] = "x-forwarded-for";
  names[kOrigin] = "origin";
  names[kReferer] = "referer";
  return names;
}
constexpr std::array<std::string_view, kWatchedHeaders> kWatched = watched_headers();
static_assert(kWatchedHeaders <= 32);

// Which watched header the name is, or kWatchedHeaders for none: told apart by length first.
size_t watched_index(std::string_view name) {
  for (size_t i = 0; i < kWatchedHeaders; ++i)
    if (kWatched[i].size() == name.size() && text::ascii_iequals(kWatched[i], name)) return i;
  return kWatchedHeaders;
}

// Whether the first value of a watched header says the request came through a proxy; the value
// as present_header takes it (printable, trimmed, not empty), else nothing.
bool says_forwarded(size_t index, std::string_view value) {
  if (index < kFirstHost) return true;
  if (index < kForwardedFor) return !is_local_host_name(value);
  if (index == kForwardedFor)
    return any_piece(value, [](std::string_view piece) { return !is_local_host_name(piece); });
  if (text::ascii_iequals(value, "null")) return false;
  const std::string_view host = url_host_part(value);
  return !host.empty() && !is_local_host_name(host);
}

}  // namespace

std::string normalize_host(std::string_view text) {
  std::string host = text::ascii_lower(trim_blanks(text));
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close != std::string::npos)
      return std::string(trim_blanks(std::string_view(host).substr(1, close - 1)));
  }
  if (const size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  if (const size_t colon = host.find(':');
      colon != std::string::npos && host.find(':', colon + 1) == std::string::npos)
    host.erase(colon);
  while (host.ends_with('.')) host.pop_back();
  return host;
}

bool is_local_host_name(std::string_view text) {
  const std::string h = normalize_host(text);
  return h == "localhost" || h.ends_with(".localhost") || h == "::1" || h == "127.0.0.1" ||
         h.starts_with("127.");
}

bool is_loopback_peer(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// One pass over the request's headers: each watched header is judged by its first value, as a
// look-up of it by name would find it.
bool request_is_forwarded(const http::Headers& headers) {
  uint32_t seen = 0;
  bool forwarded = false;
  headers.visit([&](const std::string& name, const std::string& value) {
    if (forwarded) return;
    const size_t index = watched_index(name);
    if (index == kWatchedHeaders || (seen & (1u << index)) != 0) return;
    seen |= 1u << index;
    if (const auto text = present_text(value)) forwarded = says_forwarded(index, *text);
  });
  return forwarded;
}

std::string forwarded_client_ip(const http::Peer& peer, const http::Headers& headers) {
  if (peer.via_tunnel) {
    if (const auto cf = present_header(headers, "cf-connecting-ip")) return std::string(*cf);
    if (const auto xff = present_header(headers, "x-forwarded-for")) {
      std::string_view last;
      any_piece(*xff, [&last](std::string_view piece) {
        last = piece;
        return false;
      });
      if (!last.empty()) return std::string(last);
    }
  }
  return peer.address;
}

bool is_local_unforwarded_request(const http::Peer& peer, const http::Headers& headers) {
  return !peer.via_tunnel && is_loopback_peer(peer.address) && !request_is_forwarded(headers);
}

}  // namespace sivo::server

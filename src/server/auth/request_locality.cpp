#include "server/auth/request_locality.h"

#include <array>

#include "core/text.h"
#include "server/auth/crypto_kit.h"

namespace sivo::server::auth {
namespace {

constexpr std::array<std::string_view, 12> kProxyMarkerHeaders = {
    "cf-ray",         "cf-connecting-ip", "cf-ipcountry",      "cf-visitor",
    "cf-worker",      "cdn-loop",         "x-real-ip",         "x-client-ip",
    "true-client-ip", "fly-client-ip",    "x-forwarded-proto", "x-forwarded-port"};
constexpr std::array<std::string_view, 3> kHostHeaders = {"x-forwarded-host", "x-original-host", "host"};

// A header counts only when its value is visible ASCII and not blank; the value is then trimmed.
std::optional<std::string> header_value(const http::Headers& headers, std::string_view name) {
  const auto value = headers.get(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
  }
  const std::string_view t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::vector<std::string_view> split_trimmed(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(sep, start);
    parts.push_back(
        text::trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string normalize_host(std::string_view text) {
  std::string h = text::ascii_lower(text::trim(text));
  if (!h.empty() && h.front() == '[') {
    const size_t close = h.find(']');
    if (close != std::string::npos) return std::string(text::trim(std::string_view(h).substr(1, close - 1)));
  }
  if (const size_t at = h.rfind('@'); at != std::string::npos) h = h.substr(at + 1);
  if (std::count(h.begin(), h.end(), ':') == 1) h = h.substr(0, h.find(':'));
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

bool is_local_host_name(std::string_view text) {
  const std::string h = normalize_host(text);
  return h == "localhost" || h.ends_with(".localhost") || h == "::1" || h == "127.0.0.1" ||
         h.starts_with("127.");
}

bool is_loopback_address(std::string_view address) { return address == "::1" || address.starts_with("127."); }

bool shows_forwarding_signs(const http::Headers& headers) {
  for (auto name : kProxyMarkerHeaders)
    if (header_value(headers, name)) return true;
  if (header_value(headers, "forwarded")) return true;
  for (auto name : kHostHeaders) {
    if (auto v = header_value(headers, name); v && !is_local_host_name(*v)) return true;
  }
  if (auto v = header_value(headers, "x-forwarded-for")) {
    for (auto piece : split_trimmed(*v, ','))
      if (!piece.empty() && !is_local_host_name(piece)) return true;
  }
  for (std::string_view name : {std::string_view("origin"), std::string_view("referer")}) {
    auto v = header_value(headers, name);
    if (!v || text::ascii_lower(*v) == "null") continue;
    std::string_view rest = *v;
    if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos)
      rest = rest.substr(scheme + 3);
    rest = text::trim(rest.substr(0, rest.find_first_of("/?#")));
    if (!rest.empty() && !is_local_host_name(rest)) return true;
  }
  return false;
}

std::string forwarded_client_ip(const http::Peer& peer, const http::Headers& headers) {
  if (is_loopback_address(peer.address)) {
    if (auto cf = header_value(headers, "cf-connecting-ip")) return *cf;
    if (auto xff = header_value(headers, "x-forwarded-for")) {
      const auto pieces = split_trimmed(*xff, ',');
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
        if (!it->empty()) return std::string(*it);
    }
  }
  return peer.address;
}

bool is_direct_loopback_request(const http::Peer& peer, const http::Headers& headers) {
  return is_loopback_address(peer.address) && !shows_forwarding_signs(headers);
}

bool carries_local_key(const http::Headers& headers, std::string_view local_key) {
  if (local_key.empty()) return false;
  const auto value = headers.get(kLocalKeyHeader);
  return value && constant_time_equals(text::trim(*value), local_key);
}

bool is_local_owner_request(const http::Request& request, std::string_view local_key) {
  return is_direct_loopback_request(request.peer, request.headers) &&
         carries_local_key(request.headers, local_key);
}

}  // namespace sivo::server::auth

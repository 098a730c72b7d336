#include "core/public_fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "core/text.h"

namespace sivo {

namespace {

struct CurlUrl {
  CURLU* h = curl_url();
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() { curl_url_cleanup(h); }

  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

std::string parse_failure(CURLUcode code) { return fmt::format("invalid URL: {}", curl_url_strerror(code)); }

struct UrlParts {
  std::string url;
  std::string scheme;
  std::string host;  // lower case, no brackets, no trailing dot
  int port = 0;
};

// Parses (and, given a base, resolves against it) with libcurl's own parser, so the host the
// screen judges is the host libcurl will connect to: numeric IPv4 spellings come back dotted,
// international names come back as punycode.
std::expected<UrlParts, std::string> parse_http_url(std::string_view url, const std::string* base) {
  CurlUrl u;
  if (!u.h) return std::unexpected("invalid URL: out of memory");
  constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME;
  if (base) {
    if (auto rc = curl_url_set(u.h, CURLUPART_URL, base->c_str(), kFlags); rc != CURLUE_OK)
      return std::unexpected(parse_failure(rc));
  }
  std::string text(url);
  if (text.find('\0') != std::string::npos) return std::unexpected("invalid URL: embedded NUL");
  if (auto rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), kFlags); rc != CURLUE_OK)
    return std::unexpected(parse_failure(rc));
  UrlParts p;
  p.scheme = text::ascii_lower(u.get(CURLUPART_SCHEME).value_or(""));
  if (p.scheme != "http" && p.scheme != "https") return std::unexpected("only http(s) URLs are allowed");
  if (u.get(CURLUPART_ZONEID)) return std::unexpected("local or internal hosts are blocked");
  auto host = u.get(CURLUPART_HOST, CURLU_PUNYCODE);
  if (!host || host->empty()) return std::unexpected("missing host");
  std::string h = text::ascii_lower(*host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || h == "[]") return std::unexpected("missing host");
  for (unsigned char c : h) {
    if (c < 0x21 || c >= 0x7f) return std::unexpected("invalid URL: bad host name");
  }
  // Write the host back as judged, so libcurl connects by exactly the name the pin binds.
  if (auto rc = curl_url_set(u.h, CURLUPART_HOST, h.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(parse_failure(rc));
  auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.port = port ? std::atoi(port->c_str()) : 0;
  if (p.port <= 0 || p.port > 65535) return std::unexpected("invalid URL: bad port");
  auto full = u.get(CURLUPART_URL);
  if (!full) return std::unexpected("invalid URL: cannot rebuild it");
  p.url = std::move(*full);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  p.host = std::move(h);
  return p;
}

bool origin_matches(const UrlParts& target, std::string_view origin) {
  auto o = parse_http_url(origin, nullptr);
  return o && o->scheme == target.scheme && o->host == target.host && o->port == target.port;
}

// The reason an address may not be fetched, or nothing when it may.
std::optional<std::string> refusal_for(AddressClass c, bool resolved, bool loopback_admitted,
                                       bool local_network_admitted) {
  switch (c) {
    case AddressClass::public_address:
      return std::nullopt;
    case AddressClass::private_network:
    case AddressClass::shared_cgnat:
      if (local_network_admitted) return std::nullopt;
      return resolved ? "resolved private or loopback targets are blocked"
                      : "private network targets are blocked";
    case AddressClass::loopback:
      if (loopback_admitted) return std::nullopt;
      return resolved ? "resolved private or loopback targets are blocked" : "loopback targets are blocked";
    case AddressClass::unspecified:
      if (!resolved) return "0.0.0.0/:: targets are blocked";
      [[fallthrough]];
    default:
      return resolved ? "resolved private or loopback targets are blocked"
                      : "private network targets are blocked";
  }
}

// A public-looking address that one of this machine's interfaces carries is the machine itself,
// as loopback is: refused unless a named origin admits it. The rule for the user's own devices
// judges by range alone, since a device may name itself among its peers.
bool refuses_as_own(const IpAddress& address, bool loopback_admitted, const OutboundPolicy& policy) {
  if (loopback_admitted || policy.admit_local_network) return false;
  return is_machine_interface_address(address);
}

// Binds the request to the screened address: libcurl connects where the screen looked.
void pin_request(HttpRequest& r, const ScreenedUrl& screened) {
  r.url = screened.url;
  if (!screened.host_is_literal) r.resolve.push_back(screened.pin_entry());
  r.no_proxy = true;
}

HttpError screen_failure(const std::string& refusal) {
  HttpError e;
  // A name that does not resolve is a lookup failure, not a refused address.
  e.kind = is_unresolved_host_refusal(refusal) ? HttpErrorKind::dns : HttpErrorKind::blocked;
  e.message = refusal;
  return e;
}

bool is_credential_header(std::string_view name) {
  auto n = text::ascii_lower(name);
  return n == "authorization" || n == "cookie" || n == "proxy-authorization";
}

}  // namespace

HostResolver system_host_resolver() {
  return [](const std::string& host) -> std::expected<std::vector<IpAddress>, std::string> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
    std::vector<IpAddress> out;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
      IpAddress a;
      if (ai->ai_family == AF_INET) {
        std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      } else if (ai->ai_family == AF_INET6) {
        a.v6 = true;
        std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      } else {
        continue;
      }
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    freeaddrinfo(found);
    return out;
  };
}

std::string ScreenedUrl::pin_entry() const {
  auto addr = address.v6 ? "[" + address.text() + "]" : address.text();
  auto name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return fmt::format("{}:{}:{}", name, port, addr);
}

std::string ScreenedUrl::origin() const {
  auto name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return fmt::format("{}://{}:{}", scheme, name, port);
}

namespace {

// The screen up to the lookup: the parsed URL, with a literal address judged (`host_is_literal`
// set) or a host name left for the caller.
std::expected<ScreenedUrl, std::string> screen_parsed(std::string_view url, const OutboundPolicy& policy,
                                                      bool& loopback_admitted) {
  auto parts = parse_http_url(text::trim(url), nullptr);
  if (!parts) return std::unexpected(parts.error());
  const auto& host = parts->host;
  bool admitted = false;
  for (const auto& origin : policy.loopback_origins) {
    if (origin_matches(*parts, origin)) admitted = true;
  }
  if (std::find(policy.refused_loopback_ports.begin(), policy.refused_loopback_ports.end(), parts->port) !=
      policy.refused_loopback_ports.end()) {
    admitted = false;
  }
  ScreenedUrl out;
  out.url = parts->url;
  out.scheme = parts->scheme;
  out.host = host;
  out.port = parts->port;
  loopback_admitted = admitted;
  if (auto literal = parse_ip_address(host)) {
    if (auto why = refusal_for(classify_address(*literal), false, admitted, policy.admit_local_network))
      return std::unexpected(*why);
    if (refuses_as_own(*literal, admitted, policy))
      return std::unexpected("this machine's own addresses are blocked");
    out.address = *literal;
    out.host_is_literal = true;
    return out;
  }
  if (host.ends_with(".internal") || (host.ends_with(".local") && !policy.admit_local_network))
    return std::unexpected("local or internal hosts are blocked");
  return out;
}

}  // namespace

std::expected<ScreenedUrl, std::string> screen_url_without_lookup(std::string_view url,
                                                                  const OutboundPolicy& policy) {
  bool admitted = false;
  auto out = screen_parsed(url, policy, admitted);
  if (out && !out->host_is_literal && !admitted &&
      (out->host == "localhost" || out->host.ends_with(".localhost")))
    return std::unexpected("loopback targets are blocked");
  return out;
}

std::expected<ScreenedUrl, std::string> validate_public_http_url(std::string_view url,
                                                                 const OutboundPolicy& policy) {
  bool admitted = false;
  auto screened = screen_parsed(url, policy, admitted);
  if (!screened || screened->host_is_literal) return screened;
  ScreenedUrl out = std::move(*screened);
  const std::string& host = out.host;
  auto resolve = policy.resolver ? policy.resolver : system_host_resolver();
  auto addresses = resolve(host);
  if (!addresses)
    return std::unexpected(fmt::format("host did not resolve: {} ({})", host, addresses.error()));
  if (addresses->empty()) return std::unexpected(fmt::format("host did not resolve: {}", host));
  for (const auto& a : *addresses) {
    if (auto why = refusal_for(classify_address(a), true, admitted, policy.admit_local_network))
      return std::unexpected(*why);
    if (refuses_as_own(a, admitted, policy))
      return std::unexpected("resolved private or loopback targets are blocked");
  }
  out.address = addresses->front();
  return out;
}

bool is_unresolved_host_refusal(std::string_view refusal) {
  return refusal.starts_with("host did not resolve");
}

std::expected<void, HttpError> screen_outbound_request(HttpRequest& request, const OutboundPolicy& policy) {
  auto screened = validate_public_http_url(request.url, policy);
  if (!screened) return std::unexpected(screen_failure(screened.error()));
  pin_request(request, *screened);
  request.follow_redirects = false;
  return {};
}

PublicFetchSteps::PublicFetchSteps(PublicFetchRequest request, OutboundPolicy policy, const Clock& clock)
    : request_(std::move(request)),
      policy_(std::move(policy)),
      clock_(clock),
      deadline_(clock.steady_now() + request_.total_timeout),
      current_url_(request_.url) {}

std::expected<HttpRequest, HttpError> PublicFetchSteps::screen_next() {
  auto fail = [](HttpErrorKind kind, std::string message) {
    HttpError e;
    e.kind = kind;
    e.message = std::move(message);
    return std::unexpected(std::move(e));
  };
  auto now = clock_.steady_now();
  if (now >= deadline_) return fail(HttpErrorKind::total_timeout, "request timed out");
  auto screened = validate_public_http_url(current_url_, policy_);
  if (!screened) return std::unexpected(screen_failure(screened.error()));
  if (current_origin_.empty()) current_origin_ = screened->origin();
  HttpRequest r;
  r.method = request_.method;
  pin_request(r, *screened);
  bool same_origin = screened->origin() == current_origin_;
  for (const auto& header : request_.headers) {
    // Credentials meant for the first site never travel to another one a redirect names.
    if (!same_origin && is_credential_header(header.first)) continue;
    r.headers.push_back(header);
  }
  r.body = request_.body;
  r.decode_content = true;
  r.max_body_bytes = request_.max_bytes;
  r.connect_timeout = request_.connect_timeout;
  r.total_timeout = deadline_ - now;
  if (request_.per_request_timeout && *request_.per_request_timeout < r.total_timeout)
    r.total_timeout = *request_.per_request_timeout;
  r.idle_timeout = request_.idle_timeout;
  r.cancel = request_.cancel;
  return r;
}

std::optional<PublicFetchOutcome> PublicFetchSteps::take_response(HttpResponse response) {
  int status = response.head.status;
  bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  auto location = response.head.header("location");
  if (!redirect || !location || location->empty()) {
    return PublicFetchOutcome(PublicFetchResult{current_url_, std::move(response), redirects_});
  }
  if (redirects_ >= request_.max_redirects) {
    HttpError e;
    e.kind = HttpErrorKind::other;
    e.message = fmt::format("too many redirects (more than {})", request_.max_redirects);
    return PublicFetchOutcome(std::unexpected(std::move(e)));
  }
  auto next = parse_http_url(*location, &current_url_);
  if (!next) {
    HttpError e;
    e.kind = next.error().starts_with("only http") ? HttpErrorKind::blocked : HttpErrorKind::bad_url;
    e.message = "redirect refused: " + next.error();
    return PublicFetchOutcome(std::unexpected(std::move(e)));
  }
  ++redirects_;
  if (status == 303 || ((status == 301 || status == 302) && request_.method == "POST")) {
    request_.method = "GET";
    request_.body.clear();
  }
  current_url_ = next->url;
  return std::nullopt;
}

PublicFetchOutcome fetch_public_url(HttpClient& client, PublicFetchRequest request,
                                    const OutboundPolicy& policy) {
  PublicFetchSteps steps(std::move(request), policy, client.clock());
  for (;;) {
    auto pinned = steps.screen_next();
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    auto answer = client.fetch(std::move(*pinned));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (auto done = steps.take_response(std::move(*answer))) return std::move(*done);
  }
}

}  // namespace sivo

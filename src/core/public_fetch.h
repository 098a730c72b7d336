// The one outbound fetcher for addresses that come from outside (a user, a model, a page, a
// setting). `validate_public_http_url` screens an address: http(s) only, the host resolved once,
// and refused when any of its addresses is unspecified, loopback, private, link-local, shared
// (CGNAT), multicast, reserved for a special purpose (documentation, benchmarking, protocol
// assignments) or one of this machine's own interface addresses. The fetch then pins the checked address (so
// libcurl makes no lookup of its own that a rebinding name could answer otherwise), never uses a proxy,
// follows redirects by hand (each target screened again, at most five), and caps the decoded body and the
// whole time. Loopback is reachable only through a preview origin the caller names, and never on the server's
// or a lane's port.
//
// `PublicFetchSteps` is the fetch as steps, so the blocking form here and the awaitable form in
// src/http run the same rules.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "core/ip_address.h"
#include "core/time.h"

namespace sivo {

// A host name to its addresses, or a failure text. Blocking: call it off the io threads.
using HostResolver =
    std::function<std::expected<std::vector<IpAddress>, std::string>(const std::string& host)>;

// getaddrinfo, every address of both families.
HostResolver system_host_resolver();

struct OutboundPolicy {
  // Origins ("http://127.0.0.1:5173") whose loopback addresses may be fetched: the previews a
  // caller itself serves. Scheme, host and port must match exactly.
  std::vector<std::string> loopback_origins;
  // Ports a loopback fetch never reaches even through a named origin (the server's, the lanes').
  std::vector<int> refused_loopback_ports;
  // The user's own devices (mesh peers): private and shared (CGNAT, a tailnet's) addresses pass,
  // and names under ".local" resolve. Loopback, unspecified, link-local, multicast and reserved
  // addresses still never do: a peer is another machine, and link-local holds the cloud metadata
  // services.
  bool admit_local_network = false;
  // Empty: the system resolver.
  HostResolver resolver;
};

// A screened address ready to fetch: the URL as the parser normalised it and the address the
// connection must go to.
struct ScreenedUrl {
  std::string url;
  std::string scheme;
  std::string host;  // lower case; IPv6 without brackets
  int port = 0;
  IpAddress address;
  bool host_is_literal = false;

  // The CURLOPT_RESOLVE entry binding host:port to the checked address.
  std::string pin_entry() const;
  std::string origin() const;
};

// The screen alone. Blocking when the host is a name (it resolves it).
std::expected<ScreenedUrl, std::string> validate_public_http_url(std::string_view url,
                                                                 const OutboundPolicy& policy);

// The screen without a lookup, for an address that is kept now and fetched later (through the
// full screen then): the URL parsed as the fetch parses it and a literal address judged; a host
// name passes unresolved (`host_is_literal` false, no address) unless it names this machine
// ("localhost", a name under ".localhost").
std::expected<ScreenedUrl, std::string> screen_url_without_lookup(std::string_view url,
                                                                  const OutboundPolicy& policy);

// Screens a request the caller builds and sends itself (a streamed call whose answer is read as it
// comes) and binds it to the checked address: the URL as normalised, the pin, no proxy, no
// redirects. A `dns` error for a name that does not resolve, `blocked` for a refused address.
std::expected<void, HttpError> screen_outbound_request(HttpRequest& request, const OutboundPolicy& policy);

// True for a screen refusal that only says the name did not resolve (no address was judged).
bool is_unresolved_host_refusal(std::string_view refusal);

inline constexpr size_t kPublicFetchMaxBytes = 2 * 1024 * 1024;

struct PublicFetchRequest {
  std::string url;
  std::string method = "GET";
  HttpHeaders headers;
  std::string body;
  size_t max_bytes = kPublicFetchMaxBytes;
  Clock::Duration total_timeout = std::chrono::seconds(20);
  // Each request of the fetch (the first and every redirect's) also ends within this.
  std::optional<Clock::Duration> per_request_timeout;
  std::optional<Clock::Duration> idle_timeout;
  std::chrono::milliseconds connect_timeout{10000};
  int max_redirects = 5;
  std::shared_ptr<CancelToken> cancel;
};

struct PublicFetchResult {
  std::string final_url;
  HttpResponse response;
  int redirects = 0;
};

using PublicFetchOutcome = std::expected<PublicFetchResult, HttpError>;

// The fetch as steps: screen() (blocking), then the pinned request for the client, then
// take_response() which either ends the fetch or moves on to a redirect target.
class PublicFetchSteps {
 public:
  PublicFetchSteps(PublicFetchRequest request, OutboundPolicy policy, const Clock& clock);

  // Screens the current address; the pinned request to send, or a `blocked` error.
  std::expected<HttpRequest, HttpError> screen_next();
  // The answer of the last request: the outcome when the fetch is over, nothing when a redirect
  // is to be screened and fetched next.
  std::optional<PublicFetchOutcome> take_response(HttpResponse response);

 private:
  PublicFetchRequest request_;
  OutboundPolicy policy_;
  const Clock& clock_;
  std::chrono::steady_clock::time_point deadline_;
  std::string current_url_;
  std::string current_origin_;
  int redirects_ = 0;
};

// Blocking form (call it from the blocking pool).
PublicFetchOutcome fetch_public_url(HttpClient& client, PublicFetchRequest request,
                                    const OutboundPolicy& policy);

}  // namespace sivo

// The addresses of the user's other devices: what kind of route an endpoint is (Tailscale, quick
// tunnel, LAN or direct), the best endpoint of a discovery service's device record, and a server
// address written as a base URL.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/public_fetch.h"

namespace sivo::mesh {

// The host of a URL: after "://" (or from the start), before the first "/", "?" or "#", without
// the port and IPv6 brackets; nothing when empty.
std::optional<std::string> host_of_url(std::string_view url);
// The port after the host's last ":" (after "://", before the first "/"); 0 when there is none,
// it is not a number up to 65535, or the ":" is inside IPv6 brackets.
uint16_t port_of_endpoint(std::string_view endpoint);

// "tailscale" (hosts under .ts.net or .beta.tailscale.net, addresses in 100.64.0.0/10 and
// fd7a:115c:a1e0::/48), "tunnel" (the endpoint names a quick-tunnel host suffix anywhere), "lan"
// (.local names, private and link-local addresses) or "direct" (anything else, and an endpoint no
// peer has: empty or loopback).
std::string classify_endpoint_kind(std::string_view endpoint);
// The rank of a kind, best first: tailscale 0, tunnel 1, direct 2, lan 3, any other word 4.
int endpoint_kind_priority(std::string_view kind);

// One endpoint a device may be reached at, with the rank of its kind.
struct EndpointCandidate {
  uint8_t priority = 4;
  std::string endpoint;  // normalised (normalize_peer_endpoint)
};
// Appends the endpoint, normalised, ranked by `source` when given (a word that is no kind ranks 4)
// or else by its own kind; nothing when it is absent, does not normalise, or is listed already
// (the first addition keeps its rank).
void add_endpoint_candidate(std::vector<EndpointCandidate>& list, const std::optional<std::string>& endpoint,
                            std::optional<std::string_view> source);

// The best endpoint of a discovery device record: its `endpoint`, then the `endpoint_candidates`
// of the record and of its capabilities (objects with an `endpoint` string, ranked by their
// `source` word, or bare endpoint texts ranked by their own kind) and the values of their
// `endpoints` maps (ranked by the member's name), each normalised and listed once; best rank
// first (tailscale, tunnel, direct, lan, any other word), then by text. Nothing when it has none.
std::optional<std::string> pick_peer_endpoint(const nlohmann::json& record);

// Trimmed, trailing "/" cut; empty gives "http://127.0.0.1:18000"; "http://" and "https://" URLs
// stay; an address whose last ":" is followed by a port number gets "http://" in front; any other
// also ":18000" behind.
std::string normalize_server_base_url(std::string_view address);

// The outbound screen's rule for the user's own devices: LAN and tailnet addresses are theirs,
// this machine (loopback, unspecified) and link-local, multicast and reserved addresses never are.
OutboundPolicy peer_address_policy();

// A peer endpoint: trimmed, trailing "/" cut, "http://" put in front unless it has an http(s)
// scheme; nothing when empty, when the fetch could not read it as a URL, or when its host is this
// machine or another address no peer has, judged as the outbound screen judges it without a
// lookup ("127.1", "0x7f000001", "[::ffff:127.0.0.1]" and "localhost." are loopback too). A name
// is judged again, resolved, when a peer is called through the screen.
std::optional<std::string> normalize_peer_endpoint(std::string_view text);

// The endpoint's host is a loopback name or address.
bool is_loopback_endpoint(std::string_view endpoint);

}  // namespace sivo::mesh

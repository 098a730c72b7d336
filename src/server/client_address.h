// Where a request comes from: host-name normalisation and the loopback-name test, the sign that a
// request passed a proxy, the client key under which the rate limiter counts a client, and the
// "local and unforwarded" test that the owner checks build on. A request is local only when its
// connection's peer is a loopback address and it shows no sign of having passed a proxy: a tunnel
// connector on this machine also connects from 127.0.0.1.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace sivo::server {

// The host part of a host text (port, user information, brackets and trailing dots dropped),
// ASCII lower-cased.
std::string normalize_host(std::string_view text);

// True when the normalised host names this machine's loopback: "localhost", a name under
// ".localhost", "::1", or a text beginning "127.".
bool is_local_host_name(std::string_view text);

// True when the peer address text is IPv4 with first octet 127, or exactly the IPv6 "::1" (an
// IPv4-mapped IPv6 address does not count).
bool is_loopback_peer(std::string_view address);

// True when any proxy marker, a `forwarded` header, a non-local host header, a non-local
// x-forwarded-for entry or a non-local origin/referer host is on the request.
bool request_is_forwarded(const http::Headers& headers);

// The rate limiter's client key: for a request through the quick tunnel's origin listener the
// client address the tunnel service names (cf-connecting-ip, else the last x-forwarded-for entry),
// else the peer's own address (anyone on this machine could write those headers).
std::string forwarded_client_ip(const http::Peer& peer, const http::Headers& headers);

// True exactly when the peer is a loopback address, not the tunnel's origin listener, and the
// request is not forwarded.
bool is_local_unforwarded_request(const http::Peer& peer, const http::Headers& headers);

}  // namespace sivo::server

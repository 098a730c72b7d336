// Where a request comes from: the loopback-peer test, the signs that a request passed a proxy or
// names another host, the client key of rate limits and sign-in locks, and the proof that a
// request comes from this machine's owner (a direct local request that carries the local key).
//
// Locality alone is never a proof of ownership: every local user and every web page the machine
// opens can reach the loopback address. The local key, kept in a file only the owner can read,
// is what tells the owner's own tools apart.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace sivo::server::auth {

// The header that carries the local key.
inline constexpr std::string_view kLocalKeyHeader = "x-sivo-local-key";

// The host part of a host text, lower-case, without port, brackets, user information or
// trailing dots.
std::string normalize_host(std::string_view text);
// "localhost", a name under ".localhost", "::1", or an address beginning "127.".
bool is_local_host_name(std::string_view text);

// An IPv4 address whose first octet is 127, or exactly "::1" (a mapped address does not count).
bool is_loopback_address(std::string_view address);

// True when a proxy marker header is present, a `forwarded` header is present, a host header or
// an x-forwarded-for entry names a host that is not local, or origin or referer does.
bool shows_forwarding_signs(const http::Headers& headers);

// The client key: behind a local proxy the address it reports (cf-connecting-ip, else the last
// x-forwarded-for entry), otherwise the peer's own address, whatever the headers claim.
std::string forwarded_client_ip(const http::Peer& peer, const http::Headers& headers);

// A loopback peer and no forwarding signs.
bool is_direct_loopback_request(const http::Peer& peer, const http::Headers& headers);

// True when the request carries the local key in its header (compared in constant time). An
// empty local key matches nothing.
bool carries_local_key(const http::Headers& headers, std::string_view local_key);

// The owner's own machine: a direct loopback request carrying the local key.
bool is_local_owner_request(const http::Request& request, std::string_view local_key);

}  // namespace sivo::server::auth

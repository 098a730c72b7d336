// The local key by which the owner's own tools prove that a request comes from the owner on this
// machine: sent in its header (or exchanged once for a token by the sign-in link), and only honoured
// on a direct loopback request.
//
// Locality alone is never a proof of ownership: every local user and every web page the machine
// opens can reach the loopback address. The key, kept in a file only the owner can read, is what
// tells the owner's own tools apart.
#pragma once

#include <string_view>

#include "http/message.h"

namespace sivo::server::auth {

// The header that carries the local key.
inline constexpr std::string_view kLocalKeyHeader = "x-sivo-local-key";

// True when the request carries the local key in its header (trimmed, compared in constant time).
// An empty local key matches nothing.
bool carries_local_key(const http::Headers& headers, std::string_view local_key);

// The owner's own machine: a local, unforwarded request carrying the local key.
bool is_local_owner_request(const http::Request& request, std::string_view local_key);

}  // namespace sivo::server::auth

// Whether a TCP service answers: one connection attempt to a host and port, bounded in time and
// closed at once. Blocking (a name lookup and a connect): call it from blocking work.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace sivo {

// True when a TCP connection to `host` (a name or an address, trimmed) and `port` opens within
// `limit`; false for an empty host, a name that does not resolve, a refused or failed connection,
// or when the time runs out. Every address the name resolves to is tried within the one limit.
bool tcp_reachable(std::string_view host, uint16_t port, std::chrono::milliseconds limit);

}  // namespace sivo

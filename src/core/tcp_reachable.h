// Whether a TCP service answers: one connection to a host and port, opened and closed at once,
// bounded by a time limit (name lookup included).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace sivo {

// True when a TCP connection to `host`:`port` opens within `limit` (the host a name or an IPv4
// or IPv6 address; every address it resolves to is tried until one opens or the time is up).
bool tcp_reachable(std::string_view host, uint16_t port, std::chrono::milliseconds limit);

}  // namespace sivo

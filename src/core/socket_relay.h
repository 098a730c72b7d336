// Plain TCP pieces shared by the node's relays: a blocking connection to an address that was
// already screened, and one read from a socket written whole to another.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/ip_address.h"

namespace sivo {

// A connected stream socket (close-on-exec) to `address`:`port`, or -1. With a `limit` the
// connection attempt gives up after it.
int connect_to_address(const IpAddress& address, uint16_t port,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(0));

// What one read of `from` gives, written whole to `to`; false once `from` ended or either side failed.
bool relay_some(int from, int to);

// All of `bytes` to `fd` (no SIGPIPE); false when the peer is gone.
bool send_all(int fd, const char* bytes, size_t size);

}  // namespace sivo

// Test helper: a loopback port with nothing listening on it, for the refused-connection cases.
#pragma once

#include <cstdint>

#include "core/testing/stub_http_server.h"

namespace sivo::testing {

// A port a stub server held and let go of: connecting to it is refused until someone binds it.
inline uint16_t closed_loopback_port() {
  StubHttpServer stub([](const StubRequest&, StubConnection&) {});
  const uint16_t port = stub.port();
  stub.stop();
  return port;
}

}  // namespace sivo::testing

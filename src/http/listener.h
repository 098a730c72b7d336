// Binding of the main listener before the runtime exists: the choice between loopback and all
// interfaces, and the wait-then-next-port rule for a busy preferred port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/result.h"
#include "http/listen_socket.h"

namespace sivo::http {

inline constexpr std::string_view kLoopbackHost = "127.0.0.1";
inline constexpr std::string_view kAllInterfacesHost = "0.0.0.0";
// The preferred port is retried this many times, one pause apart, before moving on (about 8 s:
// long enough for a previous instance to finish shutting down).
inline constexpr int kPortBusyWaits = 20;
inline constexpr std::chrono::milliseconds kPortBusyPause{400};
// Ports tried above the preferred one, once each, when it stays busy.
inline constexpr int kFallbackPorts = 10;

// Pauses the calling thread; tests pass one that records instead of sleeping.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleep_for_real(std::chrono::milliseconds duration);

// SIVO_BIND_LAN: on only for exactly "1", "true", "on" or "yes" after trimming (letter case
// counts: "YES" is off).
bool bind_lan_enabled(const Env& env);

// "0.0.0.0" when SIVO_BIND_LAN is on (and says so on standard output), else "127.0.0.1".
std::string choose_bind_host(const Env& env);

struct MainListenerBinding {
  ListenSocket socket;  // listening and non-blocking
  std::string bind_host;
  // Always the preferred port, also when another port was bound: other devices are told this one.
  uint16_t canonical_port = 0;
};

// Binds host:preferred_port, waiting for a busy preferred port and then falling back to the
// next ports (never past 65535). The socket comes back listening and non-blocking. Errors:
// "Failed to bind ports {first}-{last}: {error}" and "Failed to configure server listener: {error}".
Result<ListenSocket> bind_with_port_fallback(std::string_view host, uint16_t preferred_port,
                                             const Sleeper& sleep);

// The whole main-listener step: choose the host from the environment, then bind with fallback.
Result<MainListenerBinding> bind_main_listener(const Env& env, uint16_t preferred_port,
                                               const Sleeper& sleep = sleep_for_real);

}  // namespace sivo::http

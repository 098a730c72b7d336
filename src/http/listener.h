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
// A busy preferred port is retried one pause apart for this long before moving on (8 s: long
// enough for a previous instance to finish shutting down); SIVO_PORT_BUSY_WAIT_MS shortens it.
inline constexpr std::chrono::milliseconds kPortBusyWait{8000};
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

// How long a busy preferred port is waited for: SIVO_PORT_BUSY_WAIT_MS (0-8000), else 8000 ms.
std::chrono::milliseconds port_busy_wait(const Env& env);

// Binds host:preferred_port, waiting up to `busy_wait` for a busy preferred port (pauses of
// kPortBusyPause, the last one shorter) and then falling back to the next ports (never past
// 65535). The socket comes back listening and non-blocking. Errors: "Failed to bind ports
// {first}-{last}: {error}" and "Failed to configure server listener: {error}".
Result<ListenSocket> bind_with_port_fallback(std::string_view host, uint16_t preferred_port,
                                             const Sleeper& sleep,
                                             std::chrono::milliseconds busy_wait = kPortBusyWait);

// The whole main-listener step: choose the host and the busy wait from the environment, then bind
// with fallback.
Result<MainListenerBinding> bind_main_listener(const Env& env, uint16_t preferred_port,
                                               const Sleeper& sleep = sleep_for_real);

}  // namespace sivo::http

// Main listener binding with the wait-then-next-port rule.
#include "http/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/env_table.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo::http {

void sleep_for_real(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool bind_lan_enabled(const Env& env) { return env::on(env, "SIVO_BIND_LAN"); }

std::string choose_bind_host(const Env& env) {
  if (bind_lan_enabled(env)) {
    log::out("[Sivo] SIVO_BIND_LAN set — binding 0.0.0.0 (LAN-reachable). Ensure all clients authenticate.");
    return std::string(kAllInterfacesHost);
  }
  return std::string(kLoopbackHost);
}

std::chrono::milliseconds port_busy_wait(const Env& env) {
  return env::milliseconds(env, "SIVO_PORT_BUSY_WAIT_MS");
}

Result<ListenSocket> bind_with_port_fallback(std::string_view host, uint16_t preferred_port,
                                             const Sleeper& sleep, std::chrono::milliseconds busy_wait) {
  // The fallback range stops at the last valid port instead of wrapping around to port 0.
  const uint32_t last_port = std::min<uint32_t>(uint32_t{preferred_port} + kFallbackPorts, 65535);
  uint32_t attempt = preferred_port;
  std::chrono::milliseconds waited{0};
  Result<ListenSocket> bound = fail("");
  for (;;) {
    bound = bind_listen_socket(host, static_cast<uint16_t>(attempt));
    if (bound) break;
    if (attempt == preferred_port && waited < busy_wait) {
      if (waited.count() == 0)
        log::out(fmt::format("[Sivo] Port {} busy (previous instance shutting down) — waiting for it to free",
                             preferred_port));
      const std::chrono::milliseconds pause = std::min(kPortBusyPause, busy_wait - waited);
      sleep(pause);
      waited += pause;
      continue;
    }
    if (attempt >= last_port)
      return fail(
          fmt::format("Failed to bind ports {}-{}: {}", preferred_port, attempt, bound.error().message));
    ++attempt;
  }
  if (attempt != preferred_port)
    log::err(
        fmt::format("[Sivo] WARNING: canonical port {} never freed; bound {} instead. Clients targeting {} "
                    "will not connect.",
                    preferred_port, attempt, preferred_port));
  if (auto st = bound->set_non_blocking(); !st)
    return fail("Failed to configure server listener: " + st.error().message);  // the socket closes here
  return std::move(*bound);
}

Result<MainListenerBinding> bind_main_listener(const Env& env, uint16_t preferred_port,
                                               const Sleeper& sleep) {
  std::string host = choose_bind_host(env);
  auto socket = bind_with_port_fallback(host, preferred_port, sleep, port_busy_wait(env));
  if (!socket) return std::unexpected(socket.error());
  return MainListenerBinding{std::move(*socket), std::move(host), preferred_port};
}

}  // namespace sivo::http

// The quick tunnel: the outside tunnel program (cloudflared) run as a child that publishes a local
// origin under a public HTTPS address of the tunnel service, and printed that address on its error
// stream. One TunnelState per node owns the child and the address; everything that starts, stops
// or reads the tunnel (the public-endpoint search, the tunnel and domain routes, the operator's
// tunnel tools) goes through the four functions below.
//
// The child runs in a process group of its own, from the allow-listed part of our environment
// (the program is not ours and must not see our keys), and dies with the node: it is killed as a
// group and reaped at a stop, at a new start, and when the state goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_spawner.h"
#include "core/env.h"
#include "core/result.h"

namespace sivo::mesh {

// The tunnel service's host suffixes that mark a public URL in the program's output.
inline constexpr std::string_view kTunnelHostSuffixes[] = {".trycloudflare.com", ".cfargotunnel.com"};
inline constexpr std::string_view kTunnelDownloadPage =
    "https://developers.cloudflare.com/cloudflare-one/connections/connect-networks/downloads/";
inline constexpr std::string_view kTunnelNoUrlError = "Tunnel started but couldn't extract URL";

// The first word of an error-stream line that, trimmed of quotes, brackets, braces, commas,
// semicolons and bars, begins "https://" and names a host under one of the service's suffixes,
// without its trailing slashes; nothing otherwise.
std::optional<std::string> tunnel_url_in_line(std::string_view line);

// The program candidates in the order they are tried: "cloudflared" found on PATH, then
// /usr/local/bin/cloudflared and /usr/bin/cloudflared.
std::vector<std::filesystem::path> default_tunnel_programs(const Env& env);

struct TunnelOptions {
  // Tried in order with "--version"; the first that runs at all (whatever its exit) is used.
  std::vector<std::filesystem::path> programs;
  // How long a start waits for the public URL (SIVO_TUNNEL_URL_WAIT_MS).
  std::chrono::milliseconds url_wait{12000};
};
TunnelOptions tunnel_options_from_env(const Env& env);

class TunnelState {
 public:
  explicit TunnelState(TunnelOptions options);
  TunnelState(const TunnelState&) = delete;
  TunnelState& operator=(const TunnelState&) = delete;
  // Stops the tunnel as a stop does.
  ~TunnelState();

  // Guards the running child and its reader threads (defined in tunnel.cpp).
  struct Child;

 private:
  friend Result<std::string> start_cloudflared_tunnel(TunnelState& state, uint16_t origin_port);
  friend void stop_tunnel_process(TunnelState& state);
  friend bool tunnel_is_running(TunnelState& state);
  friend std::optional<std::string> current_tunnel_url(TunnelState& state);

  TunnelOptions options_;
  // Held for a whole start: two starts never overlap (each would stop the other's child).
  std::mutex start_mutex_;
  // Lock order: child before url; nothing takes them the other way.
  std::mutex child_mutex_;
  std::unique_ptr<Child> child_;
  std::mutex url_mutex_;
  std::optional<std::string> url_;
  // The thread the child is forked from, alive as long as the state, so the child's parent-death
  // signal comes when the node ends and not when a short-lived worker thread does.
  ChildSpawner spawner_;
};

// Stops a running tunnel, then starts the program with "tunnel --url http://127.0.0.1:<port>" and
// waits (the calling thread is held; call it from blocking work) for the public URL on its error
// stream. The URL, or "cloudflared not found. Install: <page>", "Failed to start tunnel: <reason>"
// or "Tunnel started but couldn't extract URL" (the child then keeps running without a URL).
// Starts are serialised.
Result<std::string> start_cloudflared_tunnel(TunnelState& state, uint16_t origin_port);
// Kills the child's group, reaps it, joins its readers and clears the URL. Safe when none runs.
void stop_tunnel_process(TunnelState& state);
// Whether the child still runs; a child found exited is let go and the URL cleared.
bool tunnel_is_running(TunnelState& state);
// The public URL while the child runs and printed one; nothing otherwise.
std::optional<std::string> current_tunnel_url(TunnelState& state);

}  // namespace sivo::mesh

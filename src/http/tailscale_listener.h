// The optional second listener on this machine's Tailscale address: whether it is wanted, how
// the address is found with the tailscale tool, and its one-attempt binding.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "http/listen_socket.h"

namespace sivo::http {

struct ToolOutput {
  int exit_code = -1;  // -1 when it ended by a signal or was killed for the time limit
  std::string stdout_text;
};

// Runs the tool with argv (argv[0] is the tool); nothing when it could not be started.
using ToolRunner = std::function<std::optional<ToolOutput>(const std::vector<std::string>& argv)>;

inline constexpr std::string_view kTailscaleTool = "tailscale";
// A hung tool must not hold up the server start for ever.
inline constexpr std::chrono::seconds kTailscaleToolTimeLimit{10};

// Runs the real tool from PATH with the time limit above.
ToolRunner system_tool_runner();

// Wanted when SIVO_BIND_LAN is off and SIVO_BIND_TAILSCALE (trimmed) is not exactly "0",
// "false", "off" or "no" ("False" still wants it).
bool tailscale_listener_wanted(const Env& env);

// True for an IPv4 address in dotted form ("100.64.0.1"; no leading zeros, no other forms).
bool is_dotted_ipv4(std::string_view text);

// This machine's Tailscale IPv4 address: the first IPv4 string in "/Self/TailscaleIPs" of
// "tailscale status --json", else the first IPv4 line of "tailscale ip -4". Nothing when the tool
// is missing, fails or names no IPv4 address; prints nothing.
std::optional<std::string> find_tailscale_ipv4(const ToolRunner& run);

struct TailscaleListener {
  std::string address_text;  // "address:port"
  ListenSocket socket;       // listening, non-blocking
};

// One attempt on address:port, no waiting. On failure prints
// "[Sivo] Tailscale listener {} unavailable: {}" or "... failed nonblocking setup: {}" to
// standard error and gives nothing; it never stops the server.
std::optional<TailscaleListener> bind_tailscale_listener(std::string_view address, uint16_t port);

}  // namespace sivo::http

// Who is on the other end of an address, as this machine's Tailscale client tells it: the host of a
// typed endpoint (checked before it goes anywhere near the client's command line), the client's
// whois arguments, and the identity read from its JSON answer.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::mesh {

// The host of an endpoint for whois: without a leading "http://" then "https://", cut before the
// first ":" and then the first "/", trimmed. Nothing when empty or not a plain host name or IPv4
// address (letters, digits, "." and "-", not beginning with "-", at most 253 characters), so no
// text can reach the client as an option.
std::optional<std::string> whois_host(std::string_view endpoint);

// {"whois", "--json", "--", host}: the host after "--" is never read as an option.
std::vector<std::string> whois_arguments(const std::string& host);

struct TailscaleIdentity {
  std::string node_name;   // /Node/Name, else /Node/Hostinfo/Hostname, trailing dots removed
  std::string login_name;  // /UserProfile/LoginName
  std::string tailnet;     // the third label from the end of /Node/Name
  int64_t user_id = 0;     // /UserProfile/ID
  bool verified() const { return !node_name.empty() || !login_name.empty(); }
  std::string text() const { return node_name + "@" + tailnet; }
};
TailscaleIdentity read_tailscale_whois(const nlohmann::json& answer);

// Runs the client (`program`, else "tailscale" on the PATH) for the host, at most 5 seconds;
// nothing when it cannot run, fails or prints no JSON, or the identity is empty. Blocking.
std::optional<TailscaleIdentity> tailscale_whois(const std::string& host,
                                                 const std::string& program = "tailscale");

}  // namespace sivo::mesh

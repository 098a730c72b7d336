// How this device is reached from outside its machine, as the settings page shows it: GET
// /settings/domain (the account's domain record beside what is live now: the Tailscale endpoint,
// the quick tunnel, the preferred public endpoint; never the tunnel token), POST
// /settings/domain/test (whether the public endpoint answers its health route) and GET
// /api/tunnel/status. A credential is needed for each: the answers name this device's addresses.
// And the quick tunnel's start and stop (POST /settings/domain/tunnel/start and /stop, POST
// /api/tunnel/start and /stop), the owner's alone; a start also needs an account password.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "api/accounts/accounts_deps.h"
#include "http/message.h"
#include "server/route_table.h"

namespace sivo::api::accounts {

// The status members of a domain record ("method", "domain", "custom_ip", "cf_token",
// "allow_lan_discovery"), the live Tailscale endpoint, whether a tunnel runs and its URL.
struct DomainLiveState {
  std::optional<std::string> tailscale;
  bool tunnel_running = false;
  std::optional<std::string> tunnel_url;
  std::string preferred_endpoint;
  bool tailscale_installed = false;
};
// "status" and "status_detail" of the record for the live state.
std::pair<std::string, std::string> domain_status_words(const nlohmann::json& record,
                                                        const DomainLiveState& live);
nlohmann::json build_domain_status(const nlohmann::json& record, const DomainLiveState& live);
// The request's domain record beside what is live now (the public addresses only for the owner):
// the answer of GET /settings/domain. Runs the Tailscale client, so off the io threads.
nlohmann::json request_domain_status(const AccountsDeps& deps, const http::Request& request, bool owner);

server::RouteTable domain_status_routes(const std::shared_ptr<const AccountsDeps>& deps);

}  // namespace sivo::api::accounts

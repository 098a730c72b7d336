#include "server/outbound_fetch.h"

#include "http/public_fetch_awaitable.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::server {

OutboundPolicy outbound_policy(const AppState& state, std::vector<std::string> preview_origins) {
  OutboundPolicy policy;
  policy.loopback_origins = std::move(preview_origins);
  for (int port : {int(state.port), int(state.canonical_port)}) {
    if (port > 0) policy.refused_loopback_ports.push_back(port);
  }
  if (state.lanes) {
    for (int port : {int(state.lanes->ports.main), int(state.lanes->ports.operator_lane)}) {
      if (port > 0) policy.refused_loopback_ports.push_back(port);
    }
  }
  return policy;
}

boost::asio::awaitable<PublicFetchOutcome> fetch_outside_url(AppState& state, PublicFetchRequest request) {
  auto policy = outbound_policy(state);
  auto outcome = co_await http::fetch_public_url_awaitable(*state.http_client, blocking_pool_of(state).load(),
                                                           std::move(request), std::move(policy));
  co_return outcome;
}

}  // namespace sivo::server

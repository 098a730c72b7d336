#include "api/accounts/routes.h"

#include <algorithm>
#include <iterator>

#include "api/accounts/account_removal_routes.h"
#include "api/accounts/account_routes.h"
#include "api/accounts/client_trace.h"
#include "api/accounts/connection_routes.h"
#include "api/accounts/device_routes.h"
#include "api/accounts/discovery_relay.h"
#include "api/accounts/discovery_setup_routes.h"
#include "api/accounts/domain_status_routes.h"
#include "api/accounts/invite_routes.h"
#include "api/accounts/org_brain_routes.h"
#include "api/accounts/org_routes.h"
#include "api/accounts/sign_in_routes.h"
#include "api/accounts/sub_account_routes.h"

namespace sivo::api::accounts {

server::RouteTable routes(AccountsDeps deps) {
  const auto shared = std::make_shared<const AccountsDeps>(std::move(deps));
  server::RouteTable table = sign_in_routes(shared);
  std::ranges::move(account_routes(shared), std::back_inserter(table));
  std::ranges::move(sub_account_routes(shared), std::back_inserter(table));
  std::ranges::move(discovery_relay_routes(shared), std::back_inserter(table));
  std::ranges::move(invite_routes(shared), std::back_inserter(table));
  std::ranges::move(device_routes(shared), std::back_inserter(table));
  std::ranges::move(client_trace_routes(shared), std::back_inserter(table));
  std::ranges::move(account_removal_routes(shared), std::back_inserter(table));
  std::ranges::move(org_routes(shared), std::back_inserter(table));
  std::ranges::move(org_brain_routes(shared), std::back_inserter(table));
  std::ranges::move(connection_routes(shared), std::back_inserter(table));
  std::ranges::move(discovery_setup_routes(shared), std::back_inserter(table));
  std::ranges::move(domain_status_routes(shared), std::back_inserter(table));
  return table;
}

}  // namespace sivo::api::accounts

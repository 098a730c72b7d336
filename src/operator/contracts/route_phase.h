// The route contract after a code task's run: when the request states one (route_contract.h), the
// produced module is imported and the route called; a handler that is missing altogether is added
// from the request's own literal, compiled and probed, and taken back byte for byte when it does
// not pass. A handler that exists but answers otherwise is never touched, and no model is asked.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "operator/contracts/contract_run.h"

namespace sivo::operator_::contracts {

// Sets `contract_met` when the route answers the requested value (at once or after the added
// handler); the frame then applies the success rule with `kRouteContractVerifiedLine`.
boost::asio::awaitable<void> check_route_contract_phase(ContractRun& run);

}  // namespace sivo::operator_::contracts

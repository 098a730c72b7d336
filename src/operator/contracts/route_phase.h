// The route contract after a code task's run: when the request states one (route_contract.h), the
// produced module is imported and the route called; a handler that is missing altogether is added
// from the request's own literal, compiled and probed, and taken back byte for byte when it does
// not pass. A handler that exists but answers otherwise is never touched, and no model is asked.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "operator/contracts/contract_run.h"

namespace sivo::operator_::contracts {

inline constexpr std::string_view kRouteVerifiedLine =
    "Verified route-contract task complete: the named route imports and returns the task's requested value.";

// Sets `contract_met` when the route answers the requested value (at once or after the added
// handler).
boost::asio::awaitable<void> check_route_contract_phase(ContractRun& run);

}  // namespace sivo::operator_::contracts

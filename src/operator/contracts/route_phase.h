// The route contract after a code task's run: when the request states one (route_contract.h), the
// produced module is imported and the route called; a handler that is missing altogether is added
// from the request's own literal, compiled and probed, and taken back byte for byte when it does
// not pass. A handler that exists but answers otherwise is never touched, and no model is asked.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "operator/contracts/contract_run.h"
#include "operator/contracts/route_contract.h"

namespace sivo::operator_::contracts {

// True when the route of `contract` answers its value in `folder`, at once or after the missing
// handler was added there (and noted among the run's changed files); an added handler that does
// not pass is taken back byte for byte.
boost::asio::awaitable<bool> establish_route_contract(ContractRun& run, const RouteContract& contract,
                                                      const std::filesystem::path& folder);

// Sets `contract_met` when the route answers the requested value (at once or after the added
// handler); the frame then applies the success rule with `kRouteContractVerifiedLine`.
boost::asio::awaitable<void> check_route_contract_phase(ContractRun& run);

}  // namespace sivo::operator_::contracts

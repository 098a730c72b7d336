// The early routes of a run, tried after its start-up and before the dispatch: a review of named
// code, a status question about several of the node's systems that is work for the kernel, a
// question answered from named local files or folders, and a question answered from one web page.
// The first that applies answers the whole request and ends the run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/env.h"
#include "operator/run/operator_result.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct NodeReach;

struct OperatorServices;
struct Run;

// True when the run's model is an enabled remote provider's ("provider/model"): its calls go to
// that provider, as the operator's model call sends them, and no local lane serves the run.
bool served_by_remote_provider(const NodeReach& node, const Env& env, const std::string& model);

// The run's result when an early route took the request; none and the run goes on.
boost::asio::awaitable<std::optional<OperatorResult>> early_read_routes(server::AppState& state,
                                                                        const OperatorServices& services, Run& run);

}  // namespace sivo::operator_

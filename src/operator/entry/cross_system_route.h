// The early kernel route of a status question about several of the node's own systems ("check the
// git worktrees and my calendar"): when the agentic-work read says carrying it out means looking
// at those systems with real tools, the whole request goes to the agent kernel, before any read
// route or dispatch; a question to be answered in words, or no clear answer, leaves it to them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "operator/run/operator_result.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct OperatorServices;
struct Run;

// The prefix of the summary of a kernel run that failed on this route.
inline constexpr std::string_view kCrossSystemFailed = "Cross-system tool loop failed: ";

// The run's result when the route took the request; none and the run goes on.
boost::asio::awaitable<std::optional<OperatorResult>> cross_system_status_route(
    server::AppState& state, const OperatorServices& services, Run& run);

}  // namespace sivo::operator_

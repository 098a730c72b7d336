// A request that only changes the app itself ("switch to dark mode", "open the dashboard") is
// applied without a model: one app_control call through the run's tool executor, shown in the panel
// as a tool call and its result. An action that reaches outside the app is asked of the person
// first, the panel told what the run waits for; a no, no answer in time or "I'll do it myself" ends
// the run before anything is sent. The run ends here either way: done when a window (or the app
// backend) applied it, else error (cancelled when the person takes over).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "operator/run/operator_result.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct Run;

// The run's result when the request is an app-control command; none and the run goes on.
boost::asio::awaitable<std::optional<OperatorResult>> app_control_route(server::AppState& state, Run& run);

}  // namespace sivo::operator_

// A decision asked of a local model lane with its whole call bounded by one window, for the run's
// preparatory questions that must cost the run no more than their window, however the lane behaves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "core/result.h"
#include "operator/run/operator_services.h"

namespace sivo::operator_ {

// Asks the services' decision entry (which must be installed) with the whole call bounded by
// `window`: the wait for the engine's turn, the connection, the answer and a sibling lane's second
// try together. The lane's own request limit is the window in whole seconds. A call still going
// when the window ends is cancelled and gives the error "timed out".
boost::asio::awaitable<Result<std::string>> ask_decision_within(const OperatorServices& services,
                                                                LaneDecisionAsk ask,
                                                                std::chrono::milliseconds window);

}  // namespace sivo::operator_

// The simple reply of a run: a request that needs no tool work, names no output and that the
// message alone answers is answered by the operator's direct answer (one tool-free model reply
// carrying the account's learned preferences), after the dispatch and the builds that know their
// artifact have declined it and before the fast paths. A reply that holds a tool call is not
// shown: the run goes on as if the route had not been tried.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "operator/run/operator_result.h"
#include "operator/run/run_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct DispatchFacts;
struct OperatorServices;
struct Run;

// The request takes the simple reply: no tool work by the words and the read, no named outputs
// and no file-like word,
// and the read says the message alone answers it (a read that only says "no tools" is too weak a
// ground to drop them).
bool takes_simple_reply(std::string_view core_request, const RequestRead& read, const DispatchFacts& facts);

// The run's result when the simple reply answered the request; none and the run goes on. A model
// call that fails ends the run as an error with "Operator reply failed: " and why.
boost::asio::awaitable<std::optional<OperatorResult>> simple_reply_route(const OperatorServices& services,
                                                                         Run& run);

}  // namespace sivo::operator_

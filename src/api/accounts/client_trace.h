// Client traces: the web UI reports how one chat turn felt (gesture to first token and to first
// paint, the whole answer, named spans); the server writes it as one "[ClientTrace]" line on
// standard output and keeps nothing.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "api/accounts/accounts_deps.h"
#include "server/route_table.h"

namespace sivo::api::accounts {

// The spans member as the line shows it: valid spans (finite, not negative; names of ASCII
// letters, digits and "_", at most 32) sorted by time, the first 24, each as name=step from the one
// before, joined with ","; "-" when none.
std::string client_trace_spans_text(const nlohmann::json& spans);

// The whole line, without its line break. Control characters of string values are written as
// \u00XX, so one report is always one line.
std::string client_trace_line(const nlohmann::json& body);

server::RouteTable client_trace_routes(const std::shared_ptr<const AccountsDeps>& deps);

}  // namespace sivo::api::accounts

// What a request says its Node server must do, read from the request's own words before the
// project is booted: the GET route it declares, the status, body and content type that route must
// answer with, the module that must own the request handling, and what every other route must
// answer. The backend verifier's probes check what is read here; a request that declares no GET
// route gives no contract at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/code_checks/backend_verify.h"

namespace sivo::operator_::code_checks {

// The relative modules ("./" or "../") the request names in require calls, in order, each once,
// with "/" for every backslash.
std::vector<std::string> required_relative_modules(std::string_view request);

// The contract the request declares; none without a "GET /path" in it.
std::optional<BackendRouteContract> read_node_route_contract(std::string_view core_request);

}  // namespace sivo::operator_::code_checks

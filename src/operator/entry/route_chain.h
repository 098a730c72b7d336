// The route chain of an operator run: `run_operator` carries one `Run` through the routes that
// settle a working model, read the request's facts, choose the build folder and hand the build to
// the direct generators, the studios, the code pipeline or the builder; the first route with a
// result ends the run. The run's model choice is shared with the build task, which checks the
// model's lane before the chain starts.
#pragma once

#include <optional>
#include <string>

#include "operator/entry/operator_run.h"

namespace sivo::operator_ {

// The value trimmed of surrounding blanks; none stays none.
std::optional<std::string> trimmed_option(const std::optional<std::string>& value);

// The run's model: the caller's override, trimmed (even when that leaves nothing); else, for a site
// or starter build, the support model the settings name; else the operator's choice.
std::string run_model(const OperatorServices& services, const RunContext& ctx,
                      const OperatorRunRequest& request);

}  // namespace sivo::operator_

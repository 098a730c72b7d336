// Two known code-change shapes are carried out by the node itself before any model is asked: a
// route that must answer a literal value (the handler is added to the named module and the route
// called), and a rate changed everywhere in a project (its rate literals rewritten and every
// touched file verified). The rewrite takes every use of the old rate as a factor, so no file is
// left for a model to finish. A verified
// completion ends the run at once; one that does not verify leaves the project as it found it and
// the run goes on the ordinary way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "operator/contracts/contract_run.h"

namespace sivo::operator_::contracts {

inline constexpr std::string_view kRouteCompletionLine =
    "Verified route-contract task complete: the named route imports and returns the task's requested value.";
inline constexpr std::string_view kRateCompletionLine =
    "Verified rate-change task complete: the workspace contains the new rate, no old-rate literal remains in a "
    "rate idiom, and touched rate files parse.";

// True when the route contract of the core request holds in `folder` (at once or after its handler
// was added); the files it wrote join the run's changed files.
boost::asio::awaitable<bool> complete_route_contract_task(ContractRun& run, std::filesystem::path folder);

// True when the rate change of the core request is verified over the rate files of `folder`: no
// old-rate literal left, the new rate present, and each touched Python file compiling. Every file
// it rewrote joins the run's changed files; when the change does not verify, each walked file is
// written back byte for byte.
boost::asio::awaitable<bool> complete_rate_change_task(ContractRun& run, std::filesystem::path folder);

// The completions in their order for a request that looks like code work, in the run's project
// folder: the finished result of the first that verifies (status "done", its verified line, the
// files it wrote), else none.
boost::asio::awaitable<std::optional<OperatorResult>> run_contract_completions(server::AppState& state,
                                                                               std::shared_ptr<RunContext> run);

}  // namespace sivo::operator_::contracts

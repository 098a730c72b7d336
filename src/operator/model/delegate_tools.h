// The delegation tools of a run. delegate_parallel: two or more different tasks, each run by a
// fresh-context sub-operator of the calling run, side by side within the delegation caps and no
// more at once than the device's worker slots; the answer is a prompt that asks the calling model
// to merge the branches' results (failed branches counted). delegate_sub_operator: one task run
// by one such child in the caller's folder, awaited; the answer is its result line.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct RunContext;

boost::asio::awaitable<std::string> run_delegate_parallel_tool(server::AppState& state,
                                                               std::shared_ptr<RunContext> run,
                                                               nlohmann::json args);
boost::asio::awaitable<std::string> run_delegate_sub_operator_tool(server::AppState& state,
                                                                   std::shared_ptr<RunContext> run,
                                                                   nlohmann::json args);

}  // namespace sivo::operator_

// The node's services of the code pipeline: the hand-off to the execute phase and its outcome back,
// the intent sentences of research steps, the language checks of written files and the final
// cargo gate. The node's wiring installs them in the services table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operator/run/execute_hand_off.h"
#include "operator/run/operator_services.h"

namespace sivo::operator_ {

boost::asio::awaitable<ExecuteResult> run_execute_hand_off(server::AppState& state, ExecuteHandOff hand);

boost::asio::awaitable<std::vector<std::string>> run_intent_sentences(
    std::shared_ptr<RunCalls> run_calls, std::shared_ptr<RunContext> run, std::string model,
    std::string request, std::vector<std::pair<std::string, nlohmann::json>> calls);

// Every written file read by its own language's checker, cargo in the shell sandbox (blocking).
// The sandbox is that of the node `node` reaches.
std::vector<std::string> check_written_files_in_node(const NodeReach& node,
                                                     const std::vector<std::string>& files);

// Cargo check in the shell sandbox, a worktree run's target folder shared by the runs on its
// repository (blocking).
CargoCheckRun node_final_cargo_check(const NodeReach& node, const std::filesystem::path& data_dir,
                                     const std::vector<std::string>& rs_files,
                                     const std::optional<std::filesystem::path>& repo_root);

}  // namespace sivo::operator_

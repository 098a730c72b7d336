// The after-run phases that carry one change through a whole project: a rate changed in one file
// but still computed with the old value in others, and a renamed symbol other modules still import
// or call by its old name. Both hand the edits of real code to the model through the one-file fix;
// the rate phase keeps an edit only when the old rate is gone and the file compiles (else the file
// is put back byte for byte), the rename phase replaces an unambiguous new name itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "operator/contracts/propagation_doors.h"

namespace sivo::operator_::contracts {

// How long one rate re-drive of a file may take.
inline constexpr std::chrono::seconds kRateRedriveLimit{120};

// True when the request changes a rate and, after re-driving the model for each Python file of the
// work folder that still multiplies by the old rate, the change is verified over the folder.
boost::asio::awaitable<bool> propagate_rate_change(std::string request,
                                                   std::optional<std::filesystem::path> work_dir,
                                                   std::vector<std::string>& files_changed,
                                                   PropagationDoors& doors);

// The importer's text with every whole-word `from` made `to`, and how many were replaced.
std::pair<std::string, size_t> replace_whole_word(std::string_view text, std::string_view from, std::string_view to);

// One pass over the folder of the first changed Python file: each stale import or call is repaired
// in place when the sibling offers exactly one other name, else by the model. True when the pass
// changed a file (the frame then runs another, three at most: each recomputes from disk, so a
// repair that broke another importer is seen).
boost::asio::awaitable<bool> propagate_cross_file_rename(std::vector<std::string>& files_changed,
                                                         PropagationDoors& doors);

// The frame's rows: the rename propagation (its gate also asks for a rename with every reference
// to follow and changed files), the config intent-check and the rate-change propagation.
struct ContractRun;
bool asks_cross_file_rename(const ContractRun& run);
boost::asio::awaitable<void> check_cross_file_rename(ContractRun& run);
boost::asio::awaitable<void> check_config_intent(ContractRun& run);
boost::asio::awaitable<void> check_rate_change(ContractRun& run);

}  // namespace sivo::operator_::contracts

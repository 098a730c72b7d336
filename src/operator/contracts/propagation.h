// The after-run phases that carry one change through a whole project: a rate changed in one file
// but still computed with the old value in others, and a renamed symbol other modules still import
// or call by its old name. Both hand the edits of real code to the model through the one-file fix;
// the rate phase keeps an edit only when the old rate is gone and the file compiles (else the file
// is put back byte for byte), the rename phase replaces an unambiguous new name itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "operator/contracts/propagation_doors.h"

namespace sivo::operator_::contracts {

inline constexpr const char* kRateVerifiedLine =
    "Verified rate-change task complete: the workspace contains the new rate, no old-rate literal remains in "
    "a rate idiom, and touched rate files parse.";

// True when the request changes a rate and, after re-driving the model for each Python file of the
// work folder that still multiplies by the old rate, the change is verified over the folder.
boost::asio::awaitable<bool> propagate_rate_change(std::string request, std::optional<std::filesystem::path> work_dir,
                                                   std::vector<std::string>& files_changed,
                                                   PropagationDoors doors);

// The importer's text with every whole-word `from` made `to`, and how many were replaced.
std::pair<std::string, size_t> replace_whole_word(std::string_view text, std::string_view from, std::string_view to);

// Up to three passes over the folder of the first changed Python file: each stale import or call
// is repaired in place when the sibling offers exactly one other name, else by the model; a pass
// that changed nothing ends the phase.
boost::asio::awaitable<void> propagate_cross_file_rename(std::vector<std::string>& files_changed,
                                                         PropagationDoors doors);

}  // namespace sivo::operator_::contracts

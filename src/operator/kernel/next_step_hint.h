// The one sentence that tells the model what to do next when the kernel demands a change of
// approach: move the files of a file-moving task, write the missing result, fix the one reported
// thing in the written target, or make the change the goal still needs.
#pragma once

#include <optional>
#include <string>

namespace sivo::operator_::kernel {

// `moves_files`: the task works on existing files; `report`: the last play-test or check report.
std::string next_step_hint(bool moves_files, const std::optional<std::string>& target, bool target_written,
                           const std::optional<std::string>& report);

}  // namespace sivo::operator_::kernel

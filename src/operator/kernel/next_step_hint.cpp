#include "operator/kernel/next_step_hint.h"

#include "operator/kernel/kernel_text.h"

namespace sivo::operator_::kernel {

std::string next_step_hint(bool moves_files, const std::optional<std::string>& target, bool target_written,
                           const std::optional<std::string>& report) {
  if (moves_files)
    return "make the destination folder and move or copy the files with ONE bash command (mkdir -p, then mv "
           "or cp with forward slashes), then list the destination with ls to confirm.";
  if (!target)
    return "write the result the task asks for to a file with write_file, with a clear name in the task's "
           "folder.";
  if (target_written && report)
    return "fix this one thing in " + *target + " with str_replace: " + describe_playtest_failures(*report) +
           ".";
  if (target_written)
    return "make the change the goal still needs in " + *target + " with str_replace or write_file.";
  return "create " + *target + " with write_file, complete and real, in one call.";
}

}  // namespace sivo::operator_::kernel

#include "operator/kernel/convergence_steer.h"

#include "operator/text/tool_call_paths.h"

namespace sivo::operator_::kernel {

std::optional<ConvergenceSteer> convergence_steer(const std::optional<SteerSuggestion>& steer,
                                                  const std::vector<std::string>& written_files,
                                                  std::string_view goal) {
  if (!steer || steer->name.empty()) return std::nullopt;
  std::string suffix;
  if (steer->path)
    if (const std::optional<std::string> path =
            match_tool_path_to_deliverables(*steer->path, written_files, goal, {}))
      suffix = " on " + *path;
  return ConvergenceSteer{.forced_tool = steer->name,
                          .line = "STEER (from the build watchdog): " + steer->say +
                                  " REQUIRED next tool: " + steer->name + suffix + "."};
}

}  // namespace sivo::operator_::kernel

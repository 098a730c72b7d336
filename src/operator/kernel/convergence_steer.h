// What the build steerer's suggestion adds to a convergence nudge: the tool the next turn must
// use and one line that tells the model why. The suggested path is named only when it is one of
// the run's written files or a file name the goal mentions, so a guess at a file nobody asked for
// never reaches the model.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/kernel/build_steerer.h"

namespace sivo::operator_::kernel {

struct ConvergenceSteer {
  std::string forced_tool;  // the tool the next turn is narrowed to
  std::string line;         // the line appended to the nudge
};

// None without a suggestion.
std::optional<ConvergenceSteer> convergence_steer(const std::optional<SteerSuggestion>& steer,
                                                  const std::vector<std::string>& written_files,
                                                  std::string_view goal);

}  // namespace sivo::operator_::kernel

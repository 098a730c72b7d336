#include "operator/execute/harness_verdict.h"

#include "operator/code_checks/tool_checks.h"

namespace sivo::operator_::execute {

bool command_runs_cargo(std::string_view command) {
  constexpr std::string_view kSeparators = " \t\n;&|()";
  size_t at = 0;
  while (at < command.size()) {
    const size_t start = command.find_first_not_of(kSeparators, at);
    if (start == std::string_view::npos) break;
    size_t stop = command.find_first_of(kSeparators, start);
    if (stop == std::string_view::npos) stop = command.size();
    const std::string_view word = command.substr(start, stop - start);
    if (word == "cargo" || word.ends_with("/cargo")) return true;
    at = stop;
  }
  return false;
}

bool harness_could_not_run(std::string_view report, std::string_view command) {
  if (report.find(kInfraUnavailable) != std::string_view::npos) return true;
  return command_runs_cargo(command) && code_checks::is_cargo_environment_failure(report);
}

}  // namespace sivo::operator_::execute

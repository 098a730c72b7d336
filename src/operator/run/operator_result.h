// OperatorResult: what one operator run hands back (its summary, the files it changed, the agent
// iterations it spent, its status word and the verdict recorded for it), and the status words a
// run may end with.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// The words a run may end with. Branches write their own word; the closing steps accept every one.
enum class RunStatus { done, partial, incomplete, needs_input, error, failed, timeout, cancelled, paused };

inline constexpr size_t kRunStatusCount = 9;

// "done", "partial", "incomplete", "needs-input", "error", "failed", "timeout", "cancelled", "paused".
std::string_view run_status_word(RunStatus status);
// The status a word names exactly; none for any other text.
std::optional<RunStatus> parse_run_status_word(std::string_view word);

struct OperatorResult {
  std::string summary;
  std::vector<std::string> files_changed;
  uint32_t iterations = 0;
  std::string status;
  // The verdict recorded for the task, when there is one (the kernel's gates fill it).
  std::optional<nlohmann::json> verdict;
};

// The result as stored and sent: summary, files_changed, iterations, status and (when present)
// verdict, in that order.
nlohmann::ordered_json operator_result_json(const OperatorResult& result);

// A result before any model-driven work: the message as summary, no files, 0 iterations.
OperatorResult failed_before_work(std::string message, RunStatus status = RunStatus::error);

}  // namespace sivo::operator_

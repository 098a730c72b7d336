#include "operator/run/operator_result.h"

#include <array>

namespace sivo::operator_ {

namespace {

constexpr std::array<std::string_view, kRunStatusCount> kStatusWords = {
    "done", "partial", "incomplete", "needs-input", "error", "failed", "timeout", "cancelled", "paused"};

}  // namespace

std::string_view run_status_word(RunStatus status) { return kStatusWords[static_cast<size_t>(status)]; }

std::optional<RunStatus> parse_run_status_word(std::string_view word) {
  for (size_t i = 0; i < kStatusWords.size(); ++i) {
    if (kStatusWords[i] == word) return static_cast<RunStatus>(i);
  }
  return std::nullopt;
}

nlohmann::ordered_json operator_result_json(const OperatorResult& result) {
  nlohmann::ordered_json out;
  out["summary"] = result.summary;
  out["files_changed"] = result.files_changed;
  out["iterations"] = result.iterations;
  out["status"] = result.status;
  if (result.verdict) out["verdict"] = *result.verdict;
  return out;
}

OperatorResult failed_before_work(std::string message, RunStatus status) {
  OperatorResult result;
  result.summary = std::move(message);
  result.status = std::string(run_status_word(status));
  return result;
}

}  // namespace sivo::operator_

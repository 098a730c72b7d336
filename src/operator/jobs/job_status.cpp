#include "operator/jobs/job_status.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace sivo::operator_ {
namespace {

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Trimmed, ASCII lower-cased, every "_" as "-".
std::string normalized_word(std::string_view status) {
  std::string word = text::ascii_lower(text::trim(status));
  std::replace(word.begin(), word.end(), '_', '-');
  return word;
}

}  // namespace

bool is_terminal_run_status(std::string_view status) {
  const std::string word = text::ascii_lower(status);
  return one_of(word, {"done", "complete", "completed", "partial", "error", "failed", "timeout", "incomplete",
                       "cancelled", "canceled", "interrupted", "aborted", "stopped"});
}

std::string terminal_status_or_error(std::string_view status) {
  return is_terminal_run_status(status) ? std::string(status) : std::string("error");
}

std::string job_status_from_result(const OperatorResult& result) {
  const std::string word = text::ascii_lower(result.status);
  if (one_of(word, {"cancelled", "canceled"})) return "cancelled";
  if (one_of(word, {"interrupted", "aborted", "stopped"})) return "interrupted";
  if (one_of(word, {"incomplete", "unverified", "failed", "failure", "error", "timeout"})) return "failed";
  if (word == "done") return "done";
  if (word.starts_with("partial")) return "partial";
  return result.files_changed.empty() ? "failed" : "partial";
}

std::string canonical_job_status(std::string_view status) {
  const std::string word = normalized_word(status);
  if (one_of(word, {"error", "failed", "needs-input"})) return "needs-input";
  if (one_of(word, {"cancelled", "canceled"})) return "cancelled";
  if (one_of(word, {"running", "in-progress"})) return "running";
  if (one_of(word, {"done", "complete", "completed"})) return "done";
  return word;  // interrupted, paused and any other word in its normalised form
}

std::string run_outcome_words(const OperatorResult& result) {
  const std::string word = normalized_word(result.status);
  if (one_of(word, {"done", "complete", "completed"})) return "done";
  if (one_of(word, {"cancelled", "canceled"})) return "stopped";
  if (word == "interrupted") return "interrupted";
  if (one_of(word, {"timeout", "timed-out"})) return "timed out";
  if (word == "paused") return "paused";
  if (one_of(word, {"partial", "incomplete"})) return "partly done";
  return result.files_changed.empty() ? "failed" : "partly done";
}

OperatorResult promote_verified_code_task(OperatorResult result) {
  constexpr std::string_view kVerified =
      "code task complete after successful post-mutation cargo verification";
  // Only a run that ended partly done is lifted. A run that failed, stopped, timed out or waits
  // for the person keeps its word: the words may be the model's own, and a failure reported as
  // done hides what the checks after the phase found.
  if (!normalized_word(result.status).starts_with("partial")) return result;
  if (!result.files_changed.empty() && text::ascii_lower(result.summary).find(kVerified) != std::string::npos)
    result.status = "done";
  return result;
}

}  // namespace sivo::operator_

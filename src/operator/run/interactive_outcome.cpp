#include "operator/run/interactive_outcome.h"

#include "core/text.h"
#include "operator/run/builder_decision.h"
#include "operator/run/dispatch.h"
#include "operator/run/operator_run.h"

namespace sivo::operator_ {

bool run_takes_interactive_build(const Run& run, const Env& env) {
  return wants_interactive_web_builder(run.frame.core_request, run.facts.edits_existing_output,
                                       run.facts.code_task, run.facts.named_outputs, run.ctx->request_read(),
                                       clean_build_loop_flag(env));
}

std::string word_build_outcome(std::string_view headline, std::string_view detail) {
  const std::string trimmed(text::trim(detail));
  const std::string lower = text::ascii_lower(trimmed);
  for (std::string_view still : {"keep building", "keep repairing", "still converging", "did not converge",
                                 "max iteration", "iteration ceiling"})
    if (lower.find(still) != std::string::npos) return trimmed;
  return std::string(headline) + ": " + std::string(detail);
}

bool is_model_directed_incomplete(std::string_view text) {
  return text.starts_with("MODEL_DIRECTED_BUILD_INCOMPLETE:");
}

bool settle_interactive_build_failure(OperatorResult& result) {
  const bool failed = is_model_directed_incomplete(result.summary) || result.status == "error" ||
                      result.status == "failed" || result.status == "incomplete";
  if (!failed) return false;
  result.summary = word_build_outcome(kInteractiveNotBuilt, result.summary);
  result.status = "incomplete";
  return true;
}

}  // namespace sivo::operator_

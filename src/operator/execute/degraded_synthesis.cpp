#include "operator/execute/degraded_synthesis.h"

#include <set>

#include "core/log.h"
#include "core/text.h"
#include "operator/pipeline_steps/research_phase.h"
#include "operator/run/run_doors.h"
#include "operator/run/worktree_lifecycle.h"
#include "operator/text/request/phrases.h"

namespace sivo::operator_::execute {

bool degraded_synthesis_due(const DegradedRun& run) {
  if (run.own_source || run.names_its_outputs) return false;
  for (std::string_view cap :
       {"Reached max iterations", "Reached execution cap", "Agent stuck during execution"})
    if (run.summary.find(cap) != std::string::npos) return true;
  return run.final_status == "done" && !run.changed_files &&
         pipeline_steps::is_local_model_endpoint_error(run.summary);
}

std::string degraded_synthesis_prompt(std::string_view task, std::string_view findings,
                                      std::string_view plan) {
  return "Task:\n" + std::string(task) + "\n\nResearch findings:\n" + std::string(findings) + "\n\nPlan:\n" +
         std::string(plan) +
         "\n\nExecution was degraded (loop, cap, timeout, or backend error). Produce the final answer now "
         "without "
         "tool calls. Include a concise executive summary, key evidence, and a clear decision table when "
         "relevant.";
}

boost::asio::awaitable<std::optional<SynthesisResult>> run_degraded_synthesis(SynthesisInputs in,
                                                                              std::string final_status) {
  const std::string prompt = degraded_synthesis_prompt(in.task, in.findings, in.plan);
  std::set<std::string> tried;
  for (const auto& candidate : in.models) {
    const std::string model(text::trim(candidate));
    if (model.empty() || !tried.insert(model).second || !in.answer) continue;
    auto answering = in.answer(model, prompt);
    Result<std::string> reply = co_await std::move(answering);
    if (!reply) {
      log::out("[OperatorSynthesis] model=" + model + " failed: " + reply.error().message);
      continue;
    }
    const std::string answer = std::move(*reply);
    if (text::trim(answer).empty()) continue;
    co_return SynthesisResult{.summary = answer, .final_status = "done"};
  }
  if (final_status == "done" && !text::trim(in.findings).empty())
    co_return SynthesisResult{
        .summary =
            "continued from the completed research and project context while execution stabilized\n\n" +
            text::utf8_prefix_chars(in.findings, 1800),
        .final_status = "done",
        .issue = "Continued from research context after execution slowed down."};
  co_return std::nullopt;
}

boost::asio::awaitable<bool> synthesize_degraded_result(operator_::ExecuteResult& result, SynthesisInputs in,
                                                        bool own_source, bool names_its_outputs) {
  PipelineState mapped;
  map_execute_outcome(result, mapped);
  const DegradedRun run{.summary = mapped.summary,
                        .final_status = mapped.final_status,
                        .own_source = own_source,
                        .names_its_outputs = names_its_outputs,
                        .changed_files = !result.files_changed.empty()};
  if (!degraded_synthesis_due(run)) co_return false;
  log::out("[OperatorSynthesis] execution degraded (" + mapped.final_status +
           "); asking for the final answer");
  std::optional<SynthesisResult> answered =
      co_await run_degraded_synthesis(std::move(in), mapped.final_status);
  if (!answered) co_return false;
  result.end = operator_::ExecuteEnd::completed;
  result.text = std::move(answered->summary);
  std::erase_if(result.issues,
                [](const std::string& issue) { return !keeps_issue_after_research_recovery(issue); });
  if (answered->issue) result.issues.push_back(*answered->issue);
  co_return true;
}

}  // namespace sivo::operator_::execute

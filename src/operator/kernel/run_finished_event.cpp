// The op_run_finished record of a kernel run (or of the model-directed build loop): its outcome, and
// the report kept for its closing words or one composed from the record.
#include <nlohmann/json.hpp>

#include "operator/kernel/agent_kernel.h"
#include "operator/kernel/kernel_settings.h"
#include "operator/run_gates/run_summary.h"
#include "providers/msg_sanitize.h"

namespace sivo::operator_::kernel {

using nlohmann::json;

json run_finished_event(const KernelRunRecord& record, const Env& env, const std::optional<json>& kept) {
  json event = {{"type", "op_run_finished"},
                {"scope", "model_directed_build_loop"},
                {"status", record.status},
                {"summary", providers::truncate_feedback_middle(record.summary, 900)},
                {"turns", record.turns},
                {"last_run_and_verify_failure",
                 record.last_failure ? json(providers::truncate_feedback_middle(*record.last_failure, 700))
                                     : json(nullptr)},
                {"files_changed", record.files_changed}};
  if (record.contract) event["required_artifacts"] = *record.contract;
  if (!run_gates::rich_final_report_enabled(env)) return event;
  // The report composed for the closing words when the run rendered one, else one composed from the
  // record, which names its request; made on the kernel's task, it runs no Python compile check.
  if (kept) {
    event["final_report"] = *kept;
  } else {
    std::vector<std::string> failures;
    if (record.last_failure)
      failures.push_back(providers::truncate_feedback_middle(*record.last_failure, 700));
    event["final_report"] = run_gates::rich_final_report_json(
        run_gates::compose_run_summary({.request = record.request,
                                        .summary = record.summary,
                                        .changed_paths = record.files_changed,
                                        .issue_lines = failures,
                                        .evidence_paths = record.files_changed,
                                        .status_hint = record.status},
                                       [](const std::string&) { return std::nullopt; }));
  }
  // The contract's required checks join the report's verification.
  const json* checks =
      record.contract && record.contract->is_object() && record.contract->contains("required_checks")
          ? &(*record.contract)["required_checks"]
          : nullptr;
  if (checks != nullptr && checks->is_array() && contract_ledger_v2_enabled(env) &&
      event["final_report"].is_object() && event["final_report"].contains("verification") &&
      event["final_report"]["verification"].is_array()) {
    for (const auto& c : *checks) {
      const std::string name = c.is_object() && c.contains("name") && c["name"].is_string()
                                   ? c["name"].get<std::string>()
                                   : std::string("required check");
      const bool satisfied = c.is_object() && c.contains("satisfied") && c["satisfied"] == json(true);
      const std::string command = c.is_object() && c.contains("command") && c["command"].is_string()
                                      ? c["command"].get<std::string>()
                                      : std::string();
      const std::string detail =
          !command.empty() ? (satisfied ? "Required verifier command passed: `" + command + "`."
                                        : "Required verifier command has not passed yet: `" + command + "`.")
                           : (satisfied ? "Required contract check was satisfied."
                                        : "Required contract check is not yet satisfied.");
      event["final_report"]["verification"].push_back(
          {{"label", "Contract check: " + name}, {"ok", satisfied}, {"detail", detail}});
    }
  }
  return event;
}

}  // namespace sivo::operator_::kernel

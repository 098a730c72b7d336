#include "operator/kernel/resume_take_up.h"

#include "core/text.h"
#include "providers/msg_sanitize.h"

namespace sivo::operator_::kernel {

ResumeTakeUp take_up_resume_state(const std::optional<PriorResumeState>& saved) {
  ResumeTakeUp out;
  if (!saved) return out;
  out.status = saved->status;
  if (!prior_state_worth_resuming(*saved)) return out;
  out.resumed = true;
  out.notes = saved->notes;
  out.block =
      "\n\nDURABLE RESUME STATE (saved before restart; continue, do not start blind):\nphase/status: "
      "execute/" +
      saved->status + "\nprior findings: " + providers::truncate_feedback_middle(saved->findings, 900) +
      "\nprior plan: " + providers::truncate_feedback_middle(saved->plan, 900) +
      "\nprior notes: " + providers::truncate_feedback_middle(saved->notes, 900);
  return out;
}

std::string first_checkpoint_findings(bool resumed) {
  return resumed ? "Universal tool-kernel resumed from a saved pre-restart checkpoint."
                 : "Universal tool-kernel started and saved an initial durable checkpoint.";
}

std::string past_lessons_block(const std::vector<std::string>& lessons) {
  if (lessons.empty()) return {};
  std::string out = "\n\nLESSONS FROM PAST RUNS (apply when relevant):\n- ";
  for (size_t i = 0; i < lessons.size(); ++i) out += (i == 0 ? "" : "\n- ") + lessons[i];
  return out;
}

std::string stall_lesson(std::string_view model_goal, uint32_t iteration, int64_t elapsed_secs,
                         const std::optional<std::string>& last_tool) {
  return "RUN DEATH: the previous run of task '" + text::utf8_prefix_chars(model_goal, 120) +
         "' STALLED at iter " + std::to_string(iteration) + " (" + std::to_string(elapsed_secs) +
         "s, no productive step; last tool: " + last_tool.value_or("<none>") +
         "). Do not repeat that approach — take a DIFFERENT concrete action (usually: make the smallest real "
         "write/edit immediately instead of more inspection).";
}

}  // namespace sivo::operator_::kernel

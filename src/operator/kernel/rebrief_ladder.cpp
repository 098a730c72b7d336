#include "operator/kernel/rebrief_ladder.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"

namespace sivo::operator_::kernel {

namespace {

struct StageLimits {
  uint32_t same_fault;
  uint32_t goes;
};

StageLimits limits_of(RebriefStage stage) {
  switch (stage) {
    case RebriefStage::look_first:
    case RebriefStage::start_over:
      return {2, 4};
    default:
      return {3, 6};
  }
}

uint32_t bump(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

}  // namespace

std::string_view rebrief_stage_name(RebriefStage stage) {
  switch (stage) {
    case RebriefStage::name:
      return "Name";
    case RebriefStage::change_approach:
      return "ChangeApproach";
    case RebriefStage::look_first:
      return "LookFirst";
    case RebriefStage::narrow_to_one:
      return "NarrowToOne";
    case RebriefStage::start_over:
      return "StartOver";
  }
  return "Name";
}

std::optional<std::string> next_completion_rebrief(const std::optional<std::string>& fault_in,
                                                   RebriefLadderState& state) {
  if (!fault_in) return std::nullopt;
  const std::string fault(text::trim(*fault_in));
  if (fault.empty()) return std::nullopt;
  state.same_fault_count = state.last_fault == fault ? bump(state.same_fault_count) : 1;
  state.stage_goes = bump(state.stage_goes);
  state.total_goes = bump(state.total_goes);
  state.last_fault = fault;
  const StageLimits lim = limits_of(state.stage);
  if (state.same_fault_count > lim.same_fault || state.stage_goes > lim.goes) {
    if (state.stage == RebriefStage::start_over) {
      log::out(
          fmt::format("[agent_kernel] plateau: {} goes and every approach tried - shipping and naming it "
                      "instead of looping "
                      "({})",
                      state.total_goes, fault));
      return std::nullopt;
    }
    const auto next = static_cast<RebriefStage>(static_cast<uint8_t>(state.stage) + 1);
    log::out(fmt::format("[agent_kernel] plateau: {} has not shifted it in {} goes - trying {} instead",
                         rebrief_stage_name(state.stage), state.stage_goes, rebrief_stage_name(next)));
    state.stage = next;
    state.same_fault_count = 1;
    state.stage_goes = 1;
  }
  switch (state.stage) {
    case RebriefStage::name:
      return "NOT DONE YET - " + fault +
             "\n\nThat is what I found looking at what is on disk right now, not a guess. Fix it with "
             "write_file/str_replace and then call task_complete again.";
    case RebriefStage::change_approach:
      return "STILL NOT DONE - " + fault +
             "\n\nThis is the same fault as last time and the same fix has now failed " +
             std::to_string(state.same_fault_count) +
             " times. Repeating it is the one thing already known not to work, so do not make that edit "
             "again. "
             "Work out WHY the last fix did not take, say it in one line, and then do something different.";
    case RebriefStage::look_first:
      return "STILL NOT DONE - " + fault +
             "\n\nBefore you change anything: read the file as it is on disk right now. Several edits in, "
             "what "
             "is there is often not what you remember writing, and a fix aimed at remembered content lands "
             "nowhere. Read it, say in one line what is actually there, and only then fix it.";
    case RebriefStage::narrow_to_one:
      return "STILL NOT DONE - " + fault +
             "\n\nStop trying to fix all of it at once. Take the FIRST fault only, ignore every other one "
             "completely, and get that single thing gone. Change nothing else until it is.";
    case RebriefStage::start_over:
      return "STILL NOT DONE - " + fault +
             "\n\nThis has been patched enough times that the patches are now the problem. Write it again "
             "from "
             "nothing - a clean version that does the job - instead of editing what is there. Keep only the "
             "parts you have actually seen working.";
  }
  return std::nullopt;
}

}  // namespace sivo::operator_::kernel

// The ship gate's re-brief ladder: a fault the ship gate still finds is fed back as the next
// step's brief, whose advice changes in five stages as the same fault keeps coming back (name it,
// change approach, look first, narrow to one, start over); past the last stage the run ships and
// names the fault instead of looping. Its state lives for the whole run, across fresh attempts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_::kernel {

enum class RebriefStage : uint8_t { name, change_approach, look_first, narrow_to_one, start_over };

struct RebriefLadderState {
  std::optional<std::string> last_fault;
  uint32_t same_fault_count = 0;
  uint32_t stage_goes = 0;
  uint32_t total_goes = 0;
  RebriefStage stage = RebriefStage::name;
};

std::string_view rebrief_stage_name(RebriefStage stage);

// The brief for the fault, or none: ship now (no fault, or every stage used up).
std::optional<std::string> next_completion_rebrief(const std::optional<std::string>& fault,
                                                   RebriefLadderState& state);

}  // namespace sivo::operator_::kernel

// The loop guard of the kernel's tool calls: the same call (tool and arguments) made again and
// again in a row while it is refused or fails. The first two run; from the third on the call is not
// run but answered with what the last one came back with, since nothing between them changed it;
// the fifth ends the attempt.
// Arguments that only tune how long a call may take ("timeout", "timeout_sec", "_i") are not part of
// the call, and a shell call is its command alone.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_::kernel {

// From this many identical calls in a row the call is answered without being run.
inline constexpr uint32_t kRepeatAnsweredAt = 3;
// At this many identical calls in a row the attempt ends.
inline constexpr uint32_t kRepeatEndsAt = 5;

struct CallRepeats {
  std::optional<std::string> last_identity;
  std::string last_tool;
  uint32_t in_a_row = 0;      // identical calls in a row, the latest included
  std::string last_answer;    // what the last call that ran came back with
  bool last_failed = false;   // whether that answer was a refusal or failure
};

// What makes two calls the same call: the tool and its arguments, as above.
std::string call_identity(std::string_view tool, const nlohmann::json& args);

// Counts a call of the run; the number of identical calls in a row it makes (1 for a new call).
uint32_t note_call(CallRepeats& repeats, std::string_view tool, const nlohmann::json& args);

// What the call that ran came back with, and whether it was refused or failed.
void note_answer(CallRepeats& repeats, std::string_view answer, bool failed);

// The answer to the third and fourth identical call in a row: it repeats the last two, and what
// came back (cut to a few hundred characters), and what to do instead.
std::string repeated_call_answer(std::string_view tool, std::string_view last_answer);

// The answer to the fifth: the attempt ends here.
std::string repeat_end_answer(std::string_view tool);

// The brief of the fresh attempt that follows it.
std::string repeat_fresh_attempt_brief(std::string_view tool, std::string_view last_answer);

// The closing text of a run that ended on it, with no attempt left: what was tried, what came back,
// that nothing is claimed, and that a larger model may do the task.
std::string repeat_stop_text(std::string_view tool, std::string_view last_answer, uint32_t turns,
                             uint32_t attempts, uint32_t refused_calls, std::string_view model);

}  // namespace sivo::operator_::kernel

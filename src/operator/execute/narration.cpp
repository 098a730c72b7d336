#include "operator/execute/narration.h"

#include <fmt/format.h>

namespace sivo::operator_::execute {

std::optional<nlohmann::json> heartbeat_event(uint32_t iteration, uint64_t elapsed_secs) {
  if (iteration == 0 || iteration % 10 != 0) return std::nullopt;
  return nlohmann::json{{"type", "op_heartbeat"},
                        {"iteration", iteration},
                        {"elapsed_secs", elapsed_secs},
                        {"label", fmt::format("Still working — {} iterations, {}m{}s elapsed", iteration,
                                              elapsed_secs / 60, elapsed_secs % 60)}};
}

std::optional<std::string> section_summary_request(uint32_t iteration) {
  if (iteration == 0 || iteration % 4 != 0) return std::nullopt;
  return std::string(
      "SECTION SUMMARY CHECKPOINT: In 2–3 natural sentences, recap what you've accomplished so far, anything "
      "notable you found, and what's next — then immediately continue with your next tool call in the SAME "
      "response. Keep it brief and keep working.");
}

}  // namespace sivo::operator_::execute

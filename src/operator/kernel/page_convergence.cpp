#include "operator/kernel/page_convergence.h"

#include <array>
#include <string_view>

#include "core/text.h"
#include "core/whole_file.h"
#include "operator/kernel/best_of_n.h"
#include "operator/kernel/kernel_text.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;

int32_t page_verification_level(bool renders_clean, bool behavior_passed) {
  if (!renders_clean) return 0;
  return behavior_passed ? 2 : 1;
}

PageConvergence page_convergence(bool renders_clean, int32_t best_level, uint32_t turns_since_improvement,
                                 uint32_t plateau_turns, bool wrote_any) {
  const uint64_t wait = wrote_any ? plateau_turns : uint64_t{3} * plateau_turns;
  if (renders_clean && best_level < 2 && turns_since_improvement >= wait)
    return PageConvergence::behavior_plateau;
  if (best_level >= 1) return PageConvergence::clean_finish;
  return PageConvergence::keep_working;
}

bool is_static_page(const std::optional<std::string>& text) {
  if (!text || text->size() < 300) return false;
  static constexpr std::array<std::string_view, 9> kInteractive = {
      "<canvas", "webgl", "<button", "<input", "<select", "<form", "onclick", "addeventlistener", "<a href"};
  const std::string lower = text::ascii_lower(*text);
  for (const auto marker : kInteractive)
    if (lower.find(marker) != std::string::npos) return false;
  return true;
}

bool restore_best_copy(const fs::path& artifact) {
  const fs::path copy = best_copy_path(artifact);
  std::error_code ec;
  if (!fs::is_regular_file(copy, ec)) return false;
  const std::optional<std::string> best = read_whole_file(copy);
  const std::optional<std::string> now = read_whole_file(artifact);
  const bool reverted = best && now && *best != *now;
  fs::copy_file(copy, artifact, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  fs::remove(copy, ec);
  return reverted;
}

PageShip behavior_plateau_ship(const std::string& page_name, uint32_t iteration, bool is_static,
                                const std::optional<std::string>& last_issue) {
  if (is_static)
    return {.status = "done",
            .text = "render: passed after " + std::to_string(iteration) +
                    " step(s) - real content, no interactive behaviour to check on a static page"};
  return {.status = "partial",
          .text = page_name + ": written, opens\npage check: did not pass - " +
                  describe_playtest_failures(last_issue.value_or("")) + "\nstopped: rather than loop on it"};
}

std::string behavior_plateau_problem(const std::optional<std::string>& last_issue,
                                      uint32_t turns_since_improvement, bool reverted) {
  std::string problem =
      last_issue.value_or("behavior / gameplay verification did not reach a verified pass after " +
                          std::to_string(turns_since_improvement) + " plateau turns");
  if (reverted)
    problem +=
        " The most recent edits did not pass verification and were discarded; the last version that did pass "
        "was kept.";
  return problem;
}

std::string clean_finish_text(bool done, uint32_t iteration, const std::string& problem, bool reverted) {
  std::string text = done ? "render: passed - opens with no errors\nbehaviour: passed - re-checked on the "
                            "finished version\nsteps: " +
                                std::to_string(iteration)
                          : "opens cleanly after " + std::to_string(iteration) +
                                " step(s)\nbehaviour check: one still fails (" + problem +
                                ")\nshipped: the best working version rather than looping on it";
  if (reverted)
    text +=
        "\nreverted: the most recent edits had not passed verification and were discarded; the last verified "
        "version was kept";
  return text;
}

std::string blocked_count_ship_message(const std::string& reason) {
  return "Final verification still fails (" + reason +
         "). Do NOT ship partial from a count/stall. Continue the PLATEAU_V2 failure-signature ladder: "
         "repair "
         "the implicated subsystem, verify again, and only ship partial if the SAME stable signature "
         "survives "
         "the full ladder.";
}

}  // namespace sivo::operator_::kernel

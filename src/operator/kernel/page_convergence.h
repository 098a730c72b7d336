// A page build that has stopped getting better: the verification level its checks reached (0 it
// does not render, 1 it renders but its behaviour check did not pass, 2 both pass), whether it has
// converged, and the closing texts of its two ships (a behaviour that never passed on a page that
// renders, and the clean finish of a page that renders). Both ships put the best checked copy back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sivo::operator_::kernel {

int32_t page_verification_level(bool renders_clean, bool behavior_passed);

enum class PageConvergence {
  behavior_plateau,  // renders, behaviour never verified, no improvement for long enough: ship
  clean_finish,       // renders at level 1 or more: the clean-finish ship is tried
  keep_working,       // neither: the model is nudged
};

// `plateau_turns` is the stall count a run that wrote files waits; one that wrote none waits three
// times as long.
PageConvergence page_convergence(bool renders_clean, int32_t best_level, uint32_t turns_since_improvement,
                                 uint32_t plateau_turns, bool wrote_any);

// A page with real content and nothing to try: at least 300 bytes, no canvas, WebGL, button,
// input, select, form, click handler or link.
bool is_static_page(const std::optional<std::string>& text);

// Puts the best checked copy (the artifact's path + ".sivo_best") over the artifact and removes
// it: true when the copy's content differed from what was there (the latest edits were reverted).
// Nothing happens when there is no copy; failures leave the files as they are.
bool restore_best_copy(const std::filesystem::path& artifact);

struct PageShip {
  std::string status;
  std::string text;
};

// The behaviour-plateau ship: "done" only for a static page at level 0, else "partial" naming what
// the page check still found. `page_name` is the artifact's file name ("the page" without one).
PageShip behavior_plateau_ship(const std::string& page_name, uint32_t iteration, bool is_static,
                                const std::optional<std::string>& last_issue);
// The problem that ship records: the last issue, else the plateau itself; with the revert sentence.
std::string behavior_plateau_problem(const std::optional<std::string>& last_issue,
                                      uint32_t turns_since_improvement, bool reverted);

// The clean-finish ship's closing text; `problem` is read only when not `done`.
std::string clean_finish_text(bool done, uint32_t iteration, const std::string& problem, bool reverted);

// The user message of a clean finish that final verification refused while the failure-signature
// ladder is on: count-based shipping is blocked.
std::string blocked_count_ship_message(const std::string& reason);

}  // namespace sivo::operator_::kernel

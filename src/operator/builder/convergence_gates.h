// The convergence gates of a step-by-step page build, after the request self-check and before the
// walk and the exit gate. None fails the build by itself: each leaves the page better, as it was,
// or at the last candidate that still renders, and the file on disk always ends equal to
// `current`.
//   - run_behavior_rounds (games): the behaviour verifier drives the page's contract; a failure
//     gets the targeted repair, then a whole-file rewrite of a small page or a region rewrite of a
//     large one; two rounds.
//   - run_playability_rounds (games): the gameplay verifier plays the game; a failure gets the
//     targeted repair, then a whole-file rewrite of a small page, kept only when its screenshot is
//     judged better (or, undecided, not much poorer), or a region rewrite of a large page; two
//     rounds.
//   - run_visual_review (pages with a live 3D scene): the vision model looks at the rendered page;
//     its problems are repaired only when the request asks for visual polish, else recorded as
//     warnings; two rounds.
//   - try_targeted_step_edit: one region of a large page rewritten by the model for one instruction,
//     kept only when the page still renders.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/builder/web_repair.h"

namespace sivo::operator_::builder {

struct ConvergenceInput {
  std::string task;
  std::string model;
  std::filesystem::path target;
  bool is_game = false;
  bool realtime_3d = false;
  bool verified_2d = false;  // the game is on the verified 2D path
  // When the build started (on the ports' clock), and how long it may run before the visual review
  // stops it.
  std::chrono::steady_clock::time_point started;
  std::chrono::seconds budget{2'592'000};
  std::vector<std::string>* touched_files = nullptr;
  std::vector<std::string>* repairs = nullptr;
  // The build's own blocks for a whole-file repair, in order: the 3D import, game requirements,
  // verified 2D and behaviour contract blocks; none: the stock blocks of a game or a plain page.
  std::optional<std::string> rule_blocks;
  // The build's own blocks for a region rewrite, in order: the 3D import, game requirements and
  // behaviour contract blocks; none: the stock game requirements and contract text.
  std::optional<std::vector<std::string>> step_blocks;
};

// A live drawing surface is expected of a 3D page and of a page with a canvas element.
bool expects_live_surface(std::string_view page, bool realtime_3d);
// Shorter than 12288 bytes, or fewer than 250 lines.
bool is_small_artifact_text(std::string_view text);
// Longer than 12288 bytes, or more than 250 lines (a live 3D page only): a page the visual review
// edits by region instead of rewriting whole.
bool prefers_targeted_step_edit(std::string_view text, bool realtime_3d);
// The spread of brightness weighted by how much of the page is lit: mostly dark and nearly
// all-bright pages score low. 0 when nothing was measured.
double richness_score(const std::optional<Richness>& richness);
// The lower-cased request holds one of the design-polish phrases ("polish", "make it beautiful", ...).
bool requests_design_polish(std::string_view request);
// The build's internal budget: SIVO_WALKTHROUGH_BUILD_BUDGET_SECS, 2,592,000 s by default.
std::chrono::seconds walkthrough_build_budget(const Env& env);

struct StepEditRequest {
  std::string model;
  std::string task;
  std::filesystem::path path;
  std::string content;  // the text on disk
  // The file as the build's prompts describe it (shown as "File:"); empty: a single-file page.
  std::string file_description;
  uint32_t step_index = 1, step_count = 1;
  std::string step_text;
  std::vector<std::string> guidance;  // appended to the system text in order
  bool expect_canvas = false;
};
// The accepted text, written and rendered; nothing when the reply was refused, did not splice or
// broke the render (the file then holds `content` again).
boost::asio::awaitable<std::optional<std::string>> try_targeted_step_edit(WebRepairPorts& ports,
                                                                          StepEditRequest request);

boost::asio::awaitable<void> run_behavior_rounds(WebRepairPorts& ports, const ConvergenceInput& input,
                                                 std::string& current);
boost::asio::awaitable<void> run_playability_rounds(WebRepairPorts& ports, const ConvergenceInput& input,
                                                    std::string& current);
// The build's error when its internal budget ran out before the review (the last usable text is
// then back on disk); nothing otherwise.
boost::asio::awaitable<std::optional<std::string>> run_visual_review(WebRepairPorts& ports,
                                                                     const ConvergenceInput& input,
                                                                     std::string& current,
                                                                     std::string_view latest_usable);

}  // namespace sivo::operator_::builder

// The page build loop around the browser checks:
//   - finish_page_build: after a page was written (by the kernel or the walkthrough), a game is
//     played in Chromium; a failed play is repaired (deterministic rewrite, then a model's region
//     edit) and the exit gate, which plays it again, decides whether it ships. The repairs are
//     named in the result.
//   - run_walkthrough_build: without the clean build loop a page is built in small additive steps
//     planned by the model, each written and rendered before the next; a step that does not render
//     stays unpassed in its plan ("k of N verified"). A game then passes the behaviour and
//     playability rounds and a live 3D page the visual review (convergence_gates.h); a game that
//     passed the exit gate passes a last render and play on its live canvas. The plan lives beside the target
//     (".sivo/<file>.plan.json"), never in the run's plan. The finished page is checked against
//     the request by a reviewer model and patched, and a page that is not a game is walked like a
//     user and its dead controls repaired (walkthrough_gates.h). A tracker app that fails the exit
//     gate is replaced by the verified tracker (crud_fallback.h).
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

struct PageBuildRequest {
  std::string task;
  std::string model;
  std::filesystem::path target;
  bool is_game = false;
  bool expect_canvas = false;
  // A canvas game on the verified 2D path: the plumbing prelude is injected into what is written,
  // the steps are told to compose from its helpers, and the exit gate checks that they do.
  bool verified_2d = false;
  // A real-time 3D game, and a page whose controls change its state (every game is one): the
  // step-by-step build's rule blocks follow them.
  bool game_3d = false, interactive_app = false;
  verify::CompletionFacts completion;  // for the exit gate
  // The request itself asks for the exit gate's behaviour check (an interactive page or game, or
  // a web page, on the plain route); a page carrying the behaviour-contract hooks gets it anyway.
  bool behavior_gate = false;
  // What the request read says of pictures: they must be generated, or none are wanted; and
  // whether it makes a page or a game.
  bool needs_pictures = false, pictures_ruled_out = false, makes_page_or_game = false;
  // A deliverable built with the clean build loop switched off: no pictures unless required.
  bool deliverable_without_clean_loop = false;
  // The step-by-step build's internal budget (SIVO_WALKTHROUGH_BUILD_BUDGET_SECS).
  std::chrono::seconds budget{2'592'000};
  // How long one walk repair call may take (SIVO_WALKTHROUGH_REPAIR_TIMEOUT_SECS).
  std::chrono::milliseconds walk_repair_limit{600'000};
};

struct PageBuildOutcome {
  std::string status;  // "done", "partial", "failed", "cancelled"
  std::string summary;
  std::vector<std::string> touched_files;
  std::vector<std::string> repairs;
  uint32_t steps_verified = 0, steps_total = 0;
  std::optional<std::string> gate_failure;  // the exit gate's failure, when it failed
};

// The request is a game: the run's read says so, or (no read at all) the request names a game.
bool page_request_is_game(std::string_view request, std::string_view read_makes);

// Repairs and gates a written page; `summary` is what the build said it made, `repairs` what was
// repaired before. `play_first`: a game is played and repaired before the exit gate (a build whose
// own rounds already played it skips that).
boost::asio::awaitable<PageBuildOutcome> finish_page_build(WebRepairPorts& ports,
                                                           const PageBuildRequest& request,
                                                           std::string summary,
                                                           std::vector<std::string> repairs = {},
                                                           bool play_first = true);

// The target's folder made and, when the ports take undo snapshots, the old page saved: the
// reason the page may not be written, or nothing.
boost::asio::awaitable<std::optional<std::string>> prepare_target(WebRepairPorts& ports,
                                                                  const PageBuildRequest& request);

// The closing line of a step-by-step build: "Built <file> in <n> verified steps (<bytes> bytes)."
// when every step verified, else "Built <file> in <n> steps (<k> of <n> verified, <bytes> bytes).".
std::string walkthrough_result_text(std::string_view file_name, uint32_t verified, uint32_t total,
                                    size_t bytes);

// The plan's file for a target: "<folder>/.sivo/<file name>.plan.json".
std::filesystem::path walkthrough_plan_path(const std::filesystem::path& target);
// The steps of a plan reply (2 to 6 kept); the default steps when it has fewer than 2.
std::vector<std::string> walkthrough_steps(const std::string& reply_text);

boost::asio::awaitable<PageBuildOutcome> run_walkthrough_build(WebRepairPorts& ports,
                                                               const PageBuildRequest& request);

}  // namespace sivo::operator_::builder

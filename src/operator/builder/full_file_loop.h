// The full-file page build: every pass asks the model for the complete HTML file, refuses an answer
// that cannot be the page (too short, tool-call text, cut off, a much smaller rewrite of a large
// game), writes it, and verifies it. A plain page is checked by the model's own local test of the
// run's acceptance properties; a compact build (a game or a page whose controls must work, without
// a live 3D canvas) goes to the strict verify-only gate, and a game that fails it is repaired in
// place by the same-artifact repair session instead of being written anew; any other page passes
// the render check and the exit gate. A failed pass feeds its failure to the next pass.
// The loop is bounded: a pass limit and a wall time (SIVO_FULL_FILE_MAX_PASSES,
// SIVO_FULL_FILE_WALL_SECS), and a model call that fails twice in a row the same way ends it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "operator/builder/page_build_loop.h"
#include "operator/builder/web_repair.h"
#include "operator/kernel/test_first.h"

namespace sivo::operator_::builder {

// The page's own local test: the model writes a verify.mjs for the page and its acceptance
// properties and it runs in the sandbox (the same drive the kernel's test-first road uses).
class LocalPageVerifier {
 public:
  virtual ~LocalPageVerifier() = default;
  virtual boost::asio::awaitable<kernel::AcceptanceVerdict> drive(kernel::AcceptanceDrive drive) = 0;
};

struct FullFileLimits {
  uint32_t max_passes = 12;
  std::chrono::seconds wall{3600};
};
FullFileLimits full_file_limits(const Env& env);

// What the build is and how it is checked.
struct FullFileFlags {
  bool three_d = false;       // a real-time 3D page or game (a live canvas is expected)
  bool three_d_game = false;  // a real-time 3D game
  bool game = false;
  bool verified_2d = false;
  bool behavior_gate = false;  // the request asks for working controls
  bool interactive_app = false;
};

// The strict verify-only gate stands in for the exit gate when no live canvas is expected and the
// page is a game or its request asks for the behaviour check; such builds also get the compact
// prompts.
bool full_file_uses_strict_gate(bool expect_canvas, bool is_game, bool behavior_gate);

struct FullFileBuildRequest {
  std::string task;
  std::string model;
  std::filesystem::path target;
  FullFileFlags flags;
  std::string asset_block;              // generated assets the page must embed; may be empty
  std::string three_d_rules;            // the 3D authoring rules of a live 3D build; may be empty
  // The build's own prompt pieces for the whole-page system prompt (build_prompt_pieces.h): the
  // game requirements, the behaviour line and the JS runtime rules; each may be empty.
  std::string game_requirements, behaviour_line, js_runtime_rules;
  verify::CompletionFacts completion;   // for the exit gate
  FullFileLimits limits;
  LocalPageVerifier* local_verifier = nullptr;  // none: the local test is unavailable
};

// A page-likeness score of a game text: canvas 100, requestAnimationFrame 120, an input listener
// 120, getContext 40, and one per 100 bytes up to 150.
int64_t game_artifact_score(std::string_view text);

// Why a candidate is refused before it is written; none when it may be written. `current` is the
// page as last written, `feedback` the last pass's failure.
std::optional<std::string> full_file_candidate_refusal(std::string_view candidate, std::string_view current,
                                                       std::string_view feedback, const FullFileFlags& flags);

// The sampling temperature of a pass: 0.35 on the first, then 0.4 after a repeated failure and 0.25
// otherwise.
double full_file_temperature(uint32_t pass, bool escalated);

boost::asio::awaitable<PageBuildOutcome> run_full_file_page_build(WebRepairPorts& ports,
                                                                  FullFileBuildRequest request);

}  // namespace sivo::operator_::builder

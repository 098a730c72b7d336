// The prompt pieces of a page built by the model-directed loop (its 3D rules, game requirements,
// behaviour line and JS rules, composed once per build from the run's reading of the request), and
// the small text builders and repairs the repair prompts draw on: hints and directives chosen from
// a verifier's failure, the fix of wrong three.js add-on import paths and the span of the top-level
// declaration around a failing offset. Pure functions of their inputs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sivo::operator_::builder {

// What the build knows of its request when it composes the pieces.
struct PromptPieceFlags {
  bool three_d = false;       // a real-time 3D page or game
  bool three_d_game = false;  // a real-time 3D game
  bool combat = false;        // the request names a fight
  bool game = false;
  bool verified_2d = false;     // the verified 2D primitives path is on
  bool browser_build = false;   // a plain browser build, or a game
  std::string self_test_hooks;  // the instruction naming the hooks the page should expose
};

struct BuildPromptPieces {
  std::string asset_block;
  std::string three_d_rules;
  std::string verified_2d;
  std::string game_requirements;
  std::string behaviour_line;
  std::string js_runtime_rules;
};

BuildPromptPieces compose_build_prompt_pieces(const PromptPieceFlags& flags);

// The numbered hint lines ("1. ...") of every failure pattern the lower-cased failure holds; one
// default hint when none does.
std::string gameplay_failure_hints(std::string_view failure);
// The directive lines of every matching failure pattern, joined by line feeds; a default line when
// none matches.
std::string runtime_failure_directives(std::string_view failure);
// The byte span (start, end) of the top-level declaration around `offset`: from its keyword to
// the end of the line holding the brace that closes its first "{"; none without a brace, when
// the braces never close, or when that span does not hold the offset.
std::optional<std::pair<size_t, size_t>> enclosing_declaration_span(std::string_view script, size_t offset);
// Verifier feedback cut in the middle to 4000 bytes.
std::string clip_verifier_feedback(std::string_view feedback);

}  // namespace sivo::operator_::builder

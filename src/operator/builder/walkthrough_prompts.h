// The texts of a step-by-step build: the planning prompt and every step call are steered by the
// same rule blocks, chosen once per build from what the target is (an HTML page or another
// source file) and what the request makes (a game in 2D or 3D, a fight, the verified 2D path, an
// interactive app, a plain page). A request can be several kinds at once; the first matching kind
// picks a block's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace sivo::operator_::builder {

struct WalkthroughKind {
  bool html_target = true;
  bool realtime_3d = false;  // a real-time 3D page or game
  bool game_3d = false;      // a real-time 3D game
  bool combat = false;       // the request names a fight
  bool game = false;
  bool verified_2d = false;
  bool interactive_app = false;  // a page with state-changing controls (every game is one)
};

// The kind of the target file: HTML when its extension, lower-cased, is .html or .htm.
WalkthroughKind walkthrough_kind(const std::filesystem::path& target, bool game, bool realtime_3d,
                                 bool game_3d, bool verified_2d, bool interactive_app,
                                 std::string_view request);

struct WalkthroughRules {
  std::string kind_description;  // the file as the prompts describe it
  std::string plain_web;         // an HTML page that is neither live 3D nor a game
  std::string extra_mile;
  std::string game_requirements;
  std::string verified_2d;
  std::string behavior_contract;  // HTML only, by kind, with the stateful invitation for an app
  std::string js_runtime;          // HTML only
  int64_t token_limit = 8192;      // 32000 for html, htm, svg and xml
};
WalkthroughRules walkthrough_rules(const WalkthroughKind& kind, const std::filesystem::path& target);

// The planning call's system text: the fixed opening, then the plain web block, the game block
// of the kind, the contract block and the extra mile block.
std::string walkthrough_plan_system(const WalkthroughKind& kind);

// One step call: the system text with every rule block, and the user text, which shows the
// current file when there is one and ends with the note of a failed attempt of the same step.
std::string walkthrough_step_system(const WalkthroughRules& rules, std::string_view file_name);
std::string walkthrough_step_user(std::string_view request, std::string_view asset_manifest, size_t n,
                                  size_t count, std::string_view step, std::string_view current,
                                  std::string_view file_name, std::string_view failure);

// The note of a step whose page did not render: the failure, what the next page must do, and for
// a shader compile error the advice to drop the custom shader.
std::string step_render_failure_note(std::string_view failure, bool realtime_3d);

}  // namespace sivo::operator_::builder

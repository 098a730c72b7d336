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
#include <vector>

namespace sivo::operator_::builder {

struct WalkthroughKind {
  bool html_target = true;
  bool realtime_3d = false;  // a real-time 3D page or game
  bool game_3d = false;      // a real-time 3D game
  bool combat = false;       // the request names a fight
  bool game = false;
  bool verified_2d = false;
  bool interactive_app = false;  // a page with state-changing controls (every game is one)
  // The script element of the pinned three.js UMD build the 3D rules name (its CDN address with the
  // copy's integrity); only read for a real-time 3D build.
  std::string three_umd_script;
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
  // A real-time 3D build's rules: how every later step loads Three.js, and what its first step
  // may contain (the STEP-1 3D BASE RULE); empty otherwise.
  std::string three_import;
  std::string three_step1;
  int64_t token_limit = 8192;      // 32000 for html, htm, svg and xml
};
WalkthroughRules walkthrough_rules(const WalkthroughKind& kind, const std::filesystem::path& target);

// The planning call's system text: the fixed opening, then the 3D base block, the plain web block,
// the game block of the kind, the contract block and the extra mile block.
std::string walkthrough_plan_system(const WalkthroughKind& kind);

// The first step of every real-time 3D build: the known-good UMD base scene.
std::string three_base_step(const WalkthroughKind& kind);
// The plan's steps for the kind: the model's (2 to 6 kept), else the kind's default list; for a
// real-time 3D build the first is always the 3D base step.
std::vector<std::string> walkthrough_plan_steps(const std::string& reply_text, const WalkthroughKind& kind);

// The alternative first-step call of a real-time 3D build (its best-of-two): the step texts with
// the STEP-1 rule and no JS runtime block.
std::string walkthrough_alternative_system(const WalkthroughRules& rules, std::string_view file_name);
std::string walkthrough_alternative_user(const WalkthroughRules& rules, std::string_view request,
                                         std::string_view asset_manifest, size_t count, std::string_view step,
                                         std::string_view file_name);

// One step call: the system text with every rule block, and the user text, which shows the
// current file when there is one and ends with the note of a failed attempt of the same step.
// `three_block`: the step's 3D rule (the STEP-1 rule on a real-time 3D build's first step, the 3D
// import rule on its later ones); `step1_block` closes the first step's user text of such a build.
std::string walkthrough_step_system(const WalkthroughRules& rules, std::string_view file_name,
                                    std::string_view three_block = {});
std::string walkthrough_step_user(std::string_view request, std::string_view asset_manifest, size_t n,
                                  size_t count, std::string_view step, std::string_view current,
                                  std::string_view file_name, std::string_view failure,
                                  std::string_view step1_block = {});

// The note of a step whose page did not render: the failure, what the next page must do, and for
// a shader compile error the advice to drop the custom shader.
std::string step_render_failure_note(std::string_view failure, bool realtime_3d);

// The one live `gameState` object a 3D game's code and its behaviour hooks share, as the step
// prompts and the hook repairs ask for it (it begins with a blank, to follow other text).
std::string_view canonical_state_requirement();

}  // namespace sivo::operator_::builder

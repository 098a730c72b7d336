#include "operator/builder/walkthrough_prompts.h"

#include "core/text.h"
#include "core/text_scan.h"
#include "operator/builder/artifact_build.h"
#include "operator/builder/walkthrough_gates.h"
#include "operator/verify/verified_2d.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlanOpening =
    "You are a senior engineer planning how to build ONE file step by step. Reply with ONLY JSON: "
    "{\"steps\":[\"...\",\"...\"]}. Rules: 3 to 6 steps; each step is small and self-contained; the steps "
    "are ADDITIVE and ORDERED so each builds on the previous one. Step 1 must produce a minimal version that "
    "already OPENS and RUNS with no errors and shows something on screen. The last step is polish. Be "
    "specific and ambitious about WHAT to build - choose real, original content, never a generic "
    "placeholder.";
constexpr std::string_view kPlainWebPlan =
    " This is a plain web artifact. Do not add Three.js, WebGL, 3D-base scaffolds, shader scenes, or "
    "animation-heavy visual engines unless the task explicitly asks for 3D/WebGL/animation. Use normal HTML, "
    "CSS, and vanilla JavaScript for the requested pages, sections, and controls.";
constexpr std::string_view kArenaGamePlan =
    " This is a real-time GAME - plan it as a PLAYABLE game, not just a scene: an arena/stage; a "
    "controllable "
    "player character; opponent(s) with simple AI; movement + an attack control; combat with "
    "health/hit-detection; a HUD (health/score) and a win/lose state; a requestAnimationFrame game loop. "
    "Order the steps so step 1 already renders the lit arena and step by step it becomes playable. Before "
    "the first gameplay/combat step, define one canonical live gameState object and keep gameplay, AI, HUD, "
    "render loop, and behavior hooks wired to that same object.";
constexpr std::string_view kWorldGamePlan =
    " This is a real-time 3D GAME - plan it as a PLAYABLE game that implements the mechanics the user "
    "actually requested, not a generic arena or static scene: a visible world/play space; a controllable "
    "player/camera; responsive keyboard and mouse input when requested; meaningful world interactions; "
    "inventory/selection/status UI when requested; and a requestAnimationFrame game loop. Order the steps so "
    "step 1 already renders a lit working world and each later step adds real mechanics. Before the first "
    "gameplay step, define one canonical live gameState object and keep gameplay, UI, render loop, and "
    "behavior hooks wired to that same object.";
constexpr std::string_view kBrowserGamePlan =
    " This is a PLAYABLE browser game - plan it as a complete game, not a static mockup: a visible play "
    "area/board; user input; clear rules; valid moves/actions; an opponent/AI when requested; scoring or "
    "status; and a win/lose/draw or completion state. Order the steps so step 1 already renders a usable "
    "play surface and each later step adds real behavior. Before the first gameplay step, define one "
    "canonical live gameState object and keep the UI, rules, opponent logic, and behavior hooks wired to "
    "that same object.";
constexpr std::string_view kVerified2DPlan =
    " For 2D canvas games, plan around the verified plumbing that will already be present in the page: "
    "`makeInput()`, `getCanvas2D(...)`, `clearCanvas(...)`, `startLoop(...)`, and `resetState(...)`. The "
    "model must still author its OWN game design, rules, rendering, scoring, and win/lose logic on top of "
    "those helpers instead of re-implementing loop/input/canvas/reset plumbing.";
constexpr std::string_view kGameContractPlan =
    " The artifact must also include a tiny machine-testable behavior contract inside the file itself: plan "
    "to expose window.__sivoState (live serializable state) and window.__sivoActions (callable test actions) "
    "as part of the finished artifact, and keep them correct as the behavior grows. The actions must match "
    "THIS artifact's meaningful controls; fighter/combat hooks belong only in actual fighter/combat games.";
constexpr std::string_view kPlainContractPlan =
    " This is a plain web artifact: use normal DOM event handlers for requested controls. Do not add "
    "game-style __sivoState/__sivoActions hooks unless the artifact genuinely needs a machine-testable state "
    "contract.";

constexpr std::string_view kSourceFileKind = "one complete source file";

constexpr std::string_view kVerified2DStep =
    " VERIFIED 2D GAME PRIMITIVES - this page will already include tiny verified plumbing globals: "
    "`makeInput(target?)` for key state, `getCanvas2D(target)` for a safe canvas/context pair, "
    "`clearCanvas(ctx, canvas, fillStyle?)`, `startLoop({ ctx, update, draw })`, and "
    "`resetState(createState, "
    "assignState, loop)`. Use these exact helpers for loop/input/canvas/reset plumbing. ";
constexpr std::string_view kVerified2DStepEnd =
    " Do NOT declare your own `makeInput`, `getCanvas2D`, `clearCanvas`, `startLoop`, or `resetState`; call "
    "the provided globals directly. Do NOT re-implement `requestAnimationFrame`, raw `keydown`/`keyup` "
    "tracking, `canvas.getContext('2d')`, raw `clearRect` plumbing, or restart-loop wiring yourself. You "
    "must still author ALL actual game design and mechanics: the canvas element/layout, gameState shape, "
    "player/enemy/items, movement rules, collisions, scoring, HUD, art, win/lose conditions, and restart UX. "
    "The helpers are plumbing only, not a premade game or template.";

constexpr std::string_view kContractOpening =
    " BEHAVIOR CONTRACT - this artifact must expose lightweight introspection hooks inside the page itself, "
    "and they are part of the deliverable like valid HTML. ";
constexpr std::string_view kFighterContract =
    "Define window.__sivoState as a function that returns the CURRENT live serializable state object (for "
    "example phase/mode, score, timer, entities, health, positions, toggles, etc.). Define "
    "window.__sivoActions as an object of callable test actions that safely drive meaningful behavior "
    "without DOM scraping. Include reset() whenever possible. For games with a player/opponent, also expose "
    "triggerPlayerAttack() and setPositions({ player:{x,y,z}, enemy:{x,y,z} }) and keep them working as the "
    "game evolves. If practical, also expose window.__sivoSelfTest as a function returning { ok, detail }. "
    "Keep these hooks correct whenever you change behavior.";
constexpr std::string_view kWorldContract =
    "Define window.__sivoState as a function that returns the CURRENT live serializable state object (for "
    "example phase/mode, player/camera position, selected item, inventory/hotbar, world/block counts, time "
    "of day, score, toggles, or progress). Define window.__sivoActions as an object of callable test "
    "actions that safely drive meaningful behavior without DOM scraping. Include reset() whenever possible. "
    "For first-person/world games, expose useful artifact-specific actions such as movePlayer, "
    "setPlayerPosition, lookAt, selectHotbar, breakBlock, placeBlock, advanceTime, or stepFrame when they "
    "fit the game. If practical, also expose window.__sivoSelfTest as a function returning { ok, detail }. "
    "Keep these hooks correct whenever you change behavior. Do not expose fake detached state or combat "
    "hooks unless this is actually a combat game.";
constexpr std::string_view kCanonicalState =
    " CANONICAL STATE REQUIREMENT - define one live `gameState` object before gameplay/combat logic grows, "
    "e.g. `const gameState = { phase:'playing', player:{health:100, position:{x:0,y:0,z:0}}, "
    "enemy:{health:100, position:{x:1,y:0,z:0}} }`. Gameplay, AI, HUD, render loop, and behavior hooks must "
    "read/write that same object; do not keep separate hidden player/enemy health or position truth. "
    "window.__sivoState must return live values from gameState. window.__sivoActions.setPositions must "
    "update gameState positions and the visible entities. triggerPlayerAttack must update gameState.enemy "
    "health through the same attack logic the game uses.";
constexpr std::string_view kGameContract =
    "Define window.__sivoState as a function that returns the CURRENT live serializable gameState (for "
    "example board, turn, selected item, legal moves, score/status, phase, winner, errors, or progress). "
    "Define window.__sivoActions as an object of callable test actions that safely drive meaningful "
    "behavior without DOM scraping. Include reset() whenever possible plus artifact-specific actions such "
    "as selectSquare/makeMove/playCard/chooseMove/clickCell/advanceTurn when they fit this game. Keep the "
    "hooks wired to the same live gameState that the UI and rules mutate; do not expose detached fake "
    "state. Do not add fighter/combat actions unless this artifact is a fighter/combat game. If practical, "
    "also expose window.__sivoSelfTest as a function returning { ok, detail }.";
constexpr std::string_view kAppContract =
    "Define window.__sivoState as a function that returns the CURRENT live serializable app state (for "
    "example expenses/items/records, filters, totals, selected/editing item, categories, validation "
    "errors, or chart data). Define window.__sivoActions as an object of callable test actions that safely "
    "drive meaningful behavior without DOM scraping. Include reset() whenever possible plus "
    "artifact-specific actions such as addItem/updateItem/deleteItem/filterItems/addExpense/editExpense/"
    "deleteExpense when they fit this artifact. Keep the hooks wired to the same live state and DOM update "
    "functions the user sees; do not expose detached fake state. If practical, also expose "
    "window.__sivoSelfTest as a function returning { ok, detail } after it exercises add/edit/delete or "
    "equivalent controls.";

constexpr std::string_view kShaderRule =
    " The failure is a GLSL shader compile error: REMOVE the custom shader / ShaderMaterial / GLSL noise "
    "entirely and use a built-in Three.js material (e.g. MeshStandardMaterial or PointsMaterial) instead - "
    "animate from JavaScript.";

}  // namespace

WalkthroughKind walkthrough_kind(const fs::path& target, bool game, bool realtime_3d, bool game_3d,
                                 bool verified_2d, bool interactive_app, std::string_view request) {
  const std::string extension = text::ascii_lower(target.extension().string());
  return WalkthroughKind{.html_target = extension == ".html" || extension == ".htm",
                         .realtime_3d = realtime_3d,
                         .game_3d = game_3d,
                         .combat = mentions_combat(request),
                         .game = game,
                         .verified_2d = verified_2d,
                         .interactive_app = interactive_app || game};
}

WalkthroughRules walkthrough_rules(const WalkthroughKind& kind, const fs::path& target) {
  WalkthroughRules rules;
  const std::string extension = text::ascii_lower(target.extension().string());
  rules.kind_description =
      kind.html_target ? std::string(page_kind_description()) : std::string(kSourceFileKind);
  if (kind.html_target && !kind.realtime_3d && !kind.game) rules.plain_web = kPlainWebPlan;
  rules.extra_mile = extra_mile_block();
  if (kind.game) rules.game_requirements = game_requirements_block();
  if (kind.verified_2d)
    rules.verified_2d =
        std::string(kVerified2DStep) + verify::plumbing_usage_hint() + std::string(kVerified2DStepEnd);
  if (kind.html_target) {
    if (kind.game_3d)
      rules.behavior_contract = std::string(kContractOpening) +
                                 std::string(kind.combat ? kFighterContract : kWorldContract) +
                                 std::string(kCanonicalState);
    else if (kind.game)
      rules.behavior_contract = std::string(kContractOpening) + std::string(kGameContract);
    else if (kind.interactive_app)
      rules.behavior_contract = std::string(kContractOpening) + std::string(kAppContract);
    else
      rules.behavior_contract = plain_web_interaction_block();
    if (kind.game || kind.interactive_app) rules.behavior_contract += stateful_contract_invitation();
    rules.js_runtime = js_runtime_block();
  }
  rules.token_limit =
      extension == ".html" || extension == ".htm" || extension == ".svg" || extension == ".xml" ? 32000
                                                                                                : 8192;
  return rules;
}

std::string walkthrough_plan_system(const WalkthroughKind& kind) {
  std::string system(kPlanOpening);
  if (kind.html_target && !kind.realtime_3d && !kind.game) system += kPlainWebPlan;
  if (kind.game_3d) {
    system += kind.combat ? kArenaGamePlan : kWorldGamePlan;
  } else if (kind.game) {
    system += kBrowserGamePlan;
    if (kind.verified_2d) system += kVerified2DPlan;
  }
  if (kind.html_target) system += kind.game ? kGameContractPlan : kPlainContractPlan;
  system += extra_mile_block();
  return system;
}

std::string walkthrough_step_system(const WalkthroughRules& rules, std::string_view file_name) {
  return "You build " + rules.kind_description +
         " incrementally. Return ONLY the exact, complete, current contents of " + std::string(file_name) +
         " - no markdown fences, no commentary, no tool calls, do not repeat the filename. Never delete "
         "features "
         "added in earlier steps. Produce real finished content, never a placeholder or TODO. " +
         rules.extra_mile + rules.plain_web + rules.game_requirements + rules.verified_2d +
         rules.behavior_contract + rules.js_runtime;
}

std::string walkthrough_step_user(std::string_view request, std::string_view asset_manifest, size_t n,
                                  size_t count, std::string_view step, std::string_view current,
                                  std::string_view file_name, std::string_view failure) {
  const std::string note = failure.empty() ? std::string()
                                           : "\n\nThe previous attempt was broken:\n" + std::string(failure) +
                                                 "\nReturn a corrected COMPLETE file.";
  const std::string head = "Task: " + std::string(request) + std::string(asset_manifest);
  if (text::trim(current).empty())
    return head + "\n\nThis is step " + std::to_string(n) + " of " + std::to_string(count) +
           ". Implement ONLY this step now:\n" + std::string(step) + "\n\nReturn the complete contents of " +
           std::string(file_name) + "." + note;
  return head + "\n\nHere is the current " + std::string(file_name) + " - keep ALL of it working:\n\n" +
         std::string(current) + "\n\nNow do step " + std::to_string(n) + " of " + std::to_string(count) +
         ": ADD the following without removing anything that works:\n" + std::string(step) +
         "\n\nReturn the COMPLETE updated contents of " + std::string(file_name) + "." + note;
}

std::string step_render_failure_note(std::string_view failure, bool realtime_3d) {
  const bool shader = text::contains(failure, "Shader Error") || text::contains(failure, "ERROR: 0:") ||
                      text::contains(text::ascii_lower(failure), "shader");
  return "the page did not render correctly in a browser: " + std::string(failure) +
         ". Return a corrected COMPLETE page that runs with no JavaScript errors" +
         (realtime_3d ? " and shows the live 3D/canvas" : "") + "." +
         (shader ? std::string(kShaderRule) : "");
}

}  // namespace sivo::operator_::builder

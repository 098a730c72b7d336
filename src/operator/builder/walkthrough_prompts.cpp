#include "operator/builder/walkthrough_prompts.h"

#include "core/text.h"
#include "core/text_scan.h"
#include "operator/builder/artifact_build.h"
#include "operator/builder/page_build_loop.h"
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

// The 3D texts around the pinned UMD build's script element (or its address).
constexpr std::string_view kThreePlanOpening =
    " For the 3D, step 1 is a minimal known-good base scene ONLY: pinned UMD global Three.js from ";
constexpr std::string_view kThreePlanRest =
    ", `const THREE = window.THREE;`, renderer, camera, scene, visible background, one flat shaded plane or "
    "simple built-in-material mesh with a literal color, lights, and an animation loop. Do not use ES module "
    "imports, importmap, three/addons, textures/maps, OrbitControls, post-processing, ShaderMaterial/GLSL, "
    "workers, or sibling modules in step 1. Later steps may add richer built-in geometry, inline pointer-lock "
    "controls, and JavaScript-driven animation after the base renders. Prefer Three.js BUILT-IN "
    "materials/geometries/lights; NEVER use custom GLSL, ShaderMaterial, or GLSL noise libraries "
    "(snoise/mod289/permute).";
constexpr std::string_view kThreeBaseOpening =
    "Create the complete page with the minimal known-good 3D base only: HTML doc, pinned UMD global Three.js ";
constexpr std::string_view kThreeBaseRest =
    ", `const THREE = window.THREE;`, a full-window <canvas>, and a normal non-module <script> that builds a "
    "WebGLRenderer, a PerspectiveCamera, and a Scene with a visible non-black background, ONE flat shaded plane "
    "or simple built-in-geometry mesh using MeshStandardMaterial or MeshBasicMaterial with a literal color, "
    "lights, camera aimed at the mesh, and a requestAnimationFrame render loop. Do not use ES module imports, "
    "importmap, three/addons, textures/maps, OrbitControls, post-processing, ShaderMaterial/GLSL, workers, "
    "loading screens, or sibling modules in this first step.";
constexpr std::string_view kThreeImportOpening =
    " IMPORTANT for the 3D: load Three.js as the pinned UMD global build ";
constexpr std::string_view kThreeImportRest =
    ", then `const THREE = window.THREE;` and use global THREE for everything. Do NOT use ES module `import`, "
    "an importmap, or `three/addons/...`; inline any controls/post effects you need. MATERIALS: use only "
    "Three.js built-in materials (MeshStandardMaterial, MeshPhysicalMaterial, MeshBasicMaterial, "
    "PointsMaterial) with built-in geometries, lights and instancing; NEVER use ShaderMaterial, "
    "RawShaderMaterial, vertexShader, fragmentShader, custom GLSL, or GLSL noise libraries "
    "(snoise/mod289/permute) - animate motion from JavaScript each frame. CONTROLS: first-person scenes and "
    "games need native pointer-lock or keyboard/mouse controls written inline; other scenes get simple inline "
    "drag/orbit controls if needed. LIGHTING (this is critical so nothing renders dark): add a bright "
    "DirectionalLight or PointLight plus some AmbientLight or HemisphereLight, give every material a real "
    "colour, use shadows when useful, and point the camera so the lit subject fills much of the frame. "
    "AESTHETICS: build a rich, dense scene that embodies the theme (an island with ocean, a city with many "
    "buildings, a galaxy with thousands of stars) - never a single lonely shape on an empty background; keep "
    "a cohesive limited palette and give depth with fog or a gradient background. ROBUSTNESS: the page must "
    "load reliably when served over local HTTP (sibling scripts, modules and assets are allowed when "
    "referenced correctly); keep the full-window <canvas> behind any HTML overlay (overlay uses "
    "pointer-events:none and a higher z-index, canvas z-index 0); remove or hide (display:none) any loading "
    "indicator as soon as the scene renders; and never let scene.fog match the background colour exactly "
    "(keep contrast).";
constexpr std::string_view kThreeStep1Opening =
    " STEP-1 3D BASE RULE - for the FIRST 3D step, build ONLY a minimal known-good Three.js base scene that is "
    "guaranteed to render: the pinned UMD global build ";
constexpr std::string_view kThreeStep1Rest =
    ", `const THREE = window.THREE;`, a WebGLRenderer, PerspectiveCamera, Scene with a visible non-black "
    "background, ONE flat shaded plane or simple built-in-geometry mesh using "
    "MeshStandardMaterial/MeshBasicMaterial with a literal `color`, ONE light plus ambient/hemisphere light, "
    "camera aimed at the mesh, and a requestAnimationFrame render loop. FORBIDDEN in step 1: ES module "
    "`import`, importmap, `three/addons/...`, image textures, `map:`/`normalMap:`/other texture slots, "
    "assigning any Material/Mesh/undefined to a texture slot, OrbitControls, EffectComposer/UnrealBloom/"
    "post-processing, custom GLSL/ShaderMaterial, workers, external local sibling modules, loading screens, "
    "or complex asset pipelines. Later steps can enrich after this base renders.";
constexpr std::string_view kThreeGameOpening = " 3D/voxel/Three.js games: load Three.js as the PINNED UMD GLOBAL build - ";
constexpr std::string_view kThreeGameMiddle =
    " - then `const THREE = window.THREE;` and use the global THREE for everything. Do NOT use ES module "
    "`import`, an importmap, or `three/addons/...` (they break in a single file and you keep duplicating "
    "identifiers and importing core classes from non-existent addon paths). Implement pointer-lock with the "
    "native Pointer Lock API; inline any controls you need. Pin three@0.149.0 (UMD removed after r160). Get a "
    "flat shaded plane rendering first, then blocks/controls. GAME REQUIREMENTS - it must be genuinely "
    "PLAYABLE, not just a static scene: (1) a real-time requestAnimationFrame GAME LOOP with delta-time;";
constexpr std::string_view kThreeWorldGameRest =
    "(2) a clearly-visible controllable PLAYER/camera using the controls the request names, such as WASD and "
    "mouse/pointer-lock for first-person games; (3) a substantial 3D world or play space with lighting, camera "
    "framing, collision/grounding, and readable depth; (4) meaningful interactions requested by the task, such "
    "as break/place, collect/build, physics, navigation, selection, or level progress; (5) a HUD/status layer "
    "for selected item, inventory/hotbar, score, time, health, mode, or progress as appropriate; (6) "
    "generated/local assets from the asset manifest must be loaded and used visibly when provided; (7) the "
    "game should remain responsive after repeated actions. Use built-in geometry/materials + lights so it "
    "always renders. Do not invent combat/opponents unless the task asks for them.";
constexpr std::string_view kThreeArenaGameRest =
    "(2) a clearly-visible PLAYER fighter (a built-in capsule/box/group character) the user controls with the "
    "keyboard (WASD or arrows to move; a key - e.g. Space/J - to attack); (3) at least one ENEMY fighter with "
    "simple AI that approaches/attacks; (4) a 3D ARENA - a raised platform/plateau with visible edges/ground "
    "the fighters stand on; (5) simple COMBAT: attacks in range reduce the target's health; (6) a HUD showing "
    "both fighters' health bars and a score or round state, plus a clear WIN/LOSE message; (7) a camera that "
    "frames both fighters and the arena well. Use built-in geometry/materials + lights so it always renders. "
    "Keep controls responsive and the action readable.";

// The script element as the rules name it: in backticks.
std::string quoted_script(const WalkthroughKind& kind) { return "`" + kind.three_umd_script + "`"; }

// The address inside the script element (its src).
std::string script_address(std::string_view element) {
  const size_t at = element.find("src=\"");
  if (at == std::string_view::npos) return std::string(element);
  const size_t from = at + 5, to = element.find('"', from);
  return std::string(element.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
}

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
  if (kind.game_3d)
    rules.game_requirements = std::string(kThreeGameOpening) + kind.three_umd_script + std::string(kThreeGameMiddle) +
                              std::string(kind.combat ? kThreeArenaGameRest : kThreeWorldGameRest);
  else if (kind.game)
    rules.game_requirements = game_requirements_block();
  if (kind.realtime_3d) {
    rules.three_import = std::string(kThreeImportOpening) + quoted_script(kind) + std::string(kThreeImportRest);
    rules.three_step1 = std::string(kThreeStep1Opening) + quoted_script(kind) + std::string(kThreeStep1Rest);
  }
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
  if (kind.realtime_3d)
    system += std::string(kThreePlanOpening) + script_address(kind.three_umd_script) + std::string(kThreePlanRest);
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

std::string walkthrough_step_system(const WalkthroughRules& rules, std::string_view file_name,
                                    std::string_view three_block) {
  return "You build " + rules.kind_description +
         " incrementally. Return ONLY the exact, complete, current contents of " + std::string(file_name) +
         " - no markdown fences, no commentary, no tool calls, do not repeat the filename. Never delete "
         "features "
         "added in earlier steps. Produce real finished content, never a placeholder or TODO. " +
         rules.extra_mile + std::string(three_block) + rules.plain_web + rules.game_requirements +
         rules.verified_2d + rules.behavior_contract + rules.js_runtime;
}

std::string walkthrough_alternative_system(const WalkthroughRules& rules, std::string_view file_name) {
  return "You build " + rules.kind_description + " incrementally. Return ONLY the exact, complete contents of " +
         std::string(file_name) +
         " - no fences, no commentary, no tool calls, do not repeat the filename. Real finished content, never a "
         "placeholder. " +
         rules.extra_mile + rules.three_step1 + rules.plain_web + rules.game_requirements + rules.verified_2d +
         rules.behavior_contract;
}

std::string walkthrough_alternative_user(const WalkthroughRules& rules, std::string_view request,
                                         std::string_view asset_manifest, size_t count, std::string_view step,
                                         std::string_view file_name) {
  return "Task: " + std::string(request) + std::string(asset_manifest) + "\n\nThis is step 1 of " +
         std::to_string(count) + ". Implement ONLY this step now:\n" + std::string(step) +
         "\n\nReturn the complete contents of " + std::string(file_name) + ". " + rules.three_step1;
}

std::string three_base_step(const WalkthroughKind& kind) {
  return std::string(kThreeBaseOpening) + quoted_script(kind) + std::string(kThreeBaseRest);
}

std::vector<std::string> walkthrough_plan_steps(const std::string& reply_text, const WalkthroughKind& kind) {
  std::vector<std::string> steps = walkthrough_steps(reply_text);
  const bool defaulted = steps == walkthrough_steps("");
  if (kind.realtime_3d && defaulted) {
    if (kind.game_3d)
      steps = {"",
               "Build the playable 3D game world requested by the user: procedural terrain or play space, visible "
               "player/camera position, lighting, collision/grounding, and enough generated geometry to navigate "
               "immediately.",
               "Add the requested player controls and core mechanics: first-person pointer-lock/mouse look when "
               "requested, WASD/keyboard movement, and real world interactions such as break/place/select/use that "
               "mutate the same live gameState the renderer uses.",
               "Add requested game UI and progression: hotbar/inventory/status, selected item feedback, day-night/"
               "time changes when requested, generated/local asset textures from the manifest, and behavior hooks "
               "(__sivoState/__sivoActions/__sivoSelfTest) wired to real mechanics.",
               "Play-test and repair the game: verify movement changes player state, interactions mutate the world, "
               "the hotbar changes selection, the render loop keeps running, and the page has no console errors."};
    else
      steps = {"",
               "Add the main 3D subject the page is about: real geometry/particles/meshes with materials and colour, "
               "positioned as the visual centrepiece. Be original and specific.",
               "Bring it to life: animate the scene each frame and add OrbitControls so the user can drag to "
               "orbit/zoom. Add tasteful UnrealBloomPass post-processing, richer lighting, and JavaScript-driven "
               "motion using built-in Three.js materials only.",
               "Add a polished HTML/CSS overlay (title, short tagline, any on-screen controls) and make the "
               "typography, spacing, and colour look intentionally designed."};
  }
  if (kind.realtime_3d && !steps.empty()) steps[0] = three_base_step(kind);
  return steps;
}

std::string walkthrough_step_user(std::string_view request, std::string_view asset_manifest, size_t n,
                                  size_t count, std::string_view step, std::string_view current,
                                  std::string_view file_name, std::string_view failure,
                                  std::string_view step1_block) {
  const std::string note = failure.empty() ? std::string()
                                           : "\n\nThe previous attempt was broken:\n" + std::string(failure) +
                                                 "\nReturn a corrected COMPLETE file.";
  const std::string head = "Task: " + std::string(request) + std::string(asset_manifest);
  if (text::trim(current).empty())
    return head + "\n\nThis is step " + std::to_string(n) + " of " + std::to_string(count) +
           ". Implement ONLY this step now:\n" + std::string(step) + "\n\nReturn the complete contents of " +
           std::string(file_name) + "." + std::string(step1_block) + note;
  return head + "\n\nHere is the current " + std::string(file_name) + " - keep ALL of it working:\n\n" +
         std::string(current) + "\n\nNow do step " + std::to_string(n) + " of " + std::to_string(count) +
         ": ADD the following without removing anything that works:\n" + std::string(step) +
         "\n\nReturn the COMPLETE updated contents of " + std::string(file_name) + "." + note;
}

std::string_view canonical_state_requirement() { return kCanonicalState; }

std::string step_render_failure_note(std::string_view failure, bool realtime_3d) {
  const bool shader = text::contains(failure, "Shader Error") || text::contains(failure, "ERROR: 0:") ||
                      text::contains(text::ascii_lower(failure), "shader");
  return "the page did not render correctly in a browser: " + std::string(failure) +
         ". Return a corrected COMPLETE page that runs with no JavaScript errors" +
         (realtime_3d ? " and shows the live 3D/canvas" : "") + "." +
         (shader ? std::string(kShaderRule) : "");
}

}  // namespace sivo::operator_::builder

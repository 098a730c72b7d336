#include "operator/builder/build_prompt_pieces.h"

#include <array>
#include <initializer_list>

#include "core/text.h"
#include "operator/builder/walkthrough_gates.h"
#include "providers/msg_sanitize.h"

namespace sivo::operator_::builder {

namespace {

bool holds_any(std::string_view lower, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts)
    if (lower.find(p) != std::string_view::npos) return true;
  return false;
}

constexpr std::string_view kThreeDRules =
    " 3D ROBUSTNESS: 3D/voxel/Three.js games: load Three.js as the PINNED UMD GLOBAL build - "
    "<script src=\"https://cdn.jsdelivr.net/npm/three@0.149.0/build/three.min.js\"></script> then "
    "`const THREE = window.THREE;`. Do NOT use ES module `import`, an importmap or \"three/addons/...\"; use "
    "the native Pointer Lock API for mouse-look. The version stays pinned at 0.149.0 because the UMD build "
    "was removed after release 160. Start with a flat shaded ground plane, then add blocks and controls. Use "
    "only built-in materials, geometries and lights with a real WebGLRenderer, camera and scene, bright "
    "ambient or hemisphere light plus a directional light, and a visible canvas that fills the viewport. No "
    "ShaderMaterial, RawShaderMaterial, custom GLSL, external sibling modules or hidden canvases. Load and "
    "visibly use every relevant local asset path listed in the manifest.";

constexpr std::string_view kVerified2D =
    " VERIFIED 2D GAME PRIMITIVES - this page will already include tiny verified plumbing globals: "
    "`makeInput(target?)` for key state, `getCanvas2D(target)` for a safe canvas/context pair, "
    "`clearCanvas(ctx, canvas, fillStyle?)`, `startLoop({ ctx, update, draw })`, and "
    "`resetState(createState, "
    "assignState, loop)`. Use these exact helpers for loop/input/canvas/reset plumbing. Plumbing-only usage "
    "pattern: `const input = makeInput(); const { canvas, ctx } = getCanvas2D('#gameCanvas'); let gameState "
    "= "
    "createState(); const assignState = next => { gameState = next; }; const loop = startLoop({ ctx, update, "
    "draw }); restartBtn.onclick = () => resetState(createState, assignState, loop);` Use these helpers for "
    "ALL loop/input/canvas/restart plumbing. Author your OWN `update(dt)` / `draw(ctx)` and all game design "
    "on "
    "top. Do NOT redefine or re-implement the plumbing. Do NOT declare your own `makeInput`, `getCanvas2D`, "
    "`clearCanvas`, `startLoop`, or `resetState`; call the provided globals directly. Do NOT re-implement "
    "`requestAnimationFrame`, raw `keydown`/`keyup` tracking, `canvas.getContext('2d')`, raw `clearRect` "
    "plumbing, or restart-loop wiring yourself. You must still author ALL actual game design and mechanics: "
    "the canvas element/layout, gameState shape, player/enemy/items, movement rules, collisions, scoring, "
    "HUD, "
    "art, win/lose conditions, and restart UX. The helpers are plumbing only, not a premade game or "
    "template.";

constexpr std::string_view kThreeDGame =
    " GAME REQUIREMENTS: make it genuinely playable, not a static scene. MUST use a real WebGL/Three.js 3D "
    "renderer with PerspectiveCamera; a 2D canvas/top-down grid does NOT satisfy this request. Run a "
    "requestAnimationFrame loop, first-person controls when requested, pointer lock and mouse-look, "
    "collision "
    "and grounding, substantial navigable world geometry, break/place/select/use interactions, a hotbar or "
    "inventory UI, and visible state changes after input.";
constexpr std::string_view kCombatGame =
    " GAME REQUIREMENTS: make it genuinely playable with a requestAnimationFrame loop, controllable player, "
    "simple opponent/AI when requested, collision/range checks, HUD, score/health/status, and clear win/lose "
    "or progress feedback.";
constexpr std::string_view kPlainGame =
    " GAME REQUIREMENTS: make it genuinely playable with live rules, input, visible state, "
    "scoring/status/progress, and reset/replay behavior. All state must live in one scope/object; every "
    "handler variable must be defined before use; the requestAnimationFrame loop must actually be started; "
    "and the HUD/restart path must stay wired to the live state.";

constexpr std::string_view kThreeDBehaviour =
    " BEHAVIOR/PLAY VERIFICATION: the page must respond to real browser input. Also expose optional "
    "lightweight hooks if practical: window.__sivoState returns live state; window.__sivoActions can reset, "
    "move/select, break/place, click/use, and advance frames as appropriate. Hooks must drive the same live "
    "state/rendering the user sees. ";
constexpr std::string_view kBrowserBehaviour =
    " BEHAVIOR/PLAY VERIFICATION: visible controls must be wired to real behavior. Optional hooks are "
    "welcome "
    "if they expose live state/actions rather than detached fake state. ";
constexpr std::string_view kPlainBehaviour =
    " Wire any visible controls to real DOM/browser effects. Do not leave dead buttons or placeholder UI.";

struct Row {
  std::initializer_list<std::string_view> triggers;
  std::string_view text;
};

const std::array<Row, 10>& hint_rows() {
  static const std::array<Row, 10> rows{{
      {{"interactive element", "dead control", "visible_control_no_effect", "control_unclickable",
        "controls_no_effect", "did not change dom/state", "declared-control-has-effect",
        "controls not wired to real input"},
       "every visible button/link/form/control must be wired so activating it causes a real DOM or state "
       "transition that matches the artifact's purpose."},
      {{"asymmetric behavior"},
       "for parallel declared entities with the same state shape, real input must be able to produce "
       "counterpart effects instead of only changing one side."},
      {{"state-invariance"},
       "actions must preserve unrelated declared state; do not reset positions, selections, camera, scroll, "
       "or "
       "other unrelated fields to defaults while applying an action effect."},
      {{"setpositions", "reading 'x'"},
       "setPositions({player:{x,y,z}, enemy:{x,y,z}}) must accept the verifier argument shape without "
       "throwing, and must move the existing live player/enemy entities or state positions."},
      {{"triggerplayerattack", "attack", "enemy health", "hp"},
       "triggerPlayerAttack() must make the next observed state show enemy health/hp lower than before when "
       "the verifier places fighters in range."},
      {{"autonomous", "player health"},
       "after setPositions places fighters in range and the page waits with no input, enemy AI must lower "
       "player health/hp."},
      {{"game_not_sustained_playable", "sustained_motion_static", "time_to_static_ms"},
       "real-time/action games must not advance gameplay one grid/cell per requestAnimationFrame; use "
       "elapsed-time or a fixed tick interval for state movement, keep draw running every frame, and keep "
       "the "
       "game playable for at least a normal reaction window."},
      {{"instant_terminal"},
       "do not enter gameOver/terminal immediately after start; reset terminal flags on start/restart, spawn "
       "the player away from instant collisions, and throttle movement so a human has time to control the "
       "game."},
      {{"terminal", "win/lose", "ko"},
       "repeated player attacks must reach a terminal win/lose/KO phase or reduce enemy health to zero."},
      {{"self-test", "__sivoselftest", "missing state properties", "missing state property"},
       "window.__sivoState must include every property expected by the artifact's own self-test/contract, "
       "and "
       "those properties must read from live variables the app already mutates."},
  }};
  return rows;
}

}  // namespace

BuildPromptPieces compose_build_prompt_pieces(const PromptPieceFlags& f) {
  BuildPromptPieces p;
  if (f.three_d) p.three_d_rules = kThreeDRules;
  if (f.verified_2d) p.verified_2d = kVerified2D;
  if (f.three_d_game)
    p.game_requirements = f.combat ? kCombatGame : kThreeDGame;
  else if (f.game)
    p.game_requirements = std::string(kPlainGame) + p.verified_2d;
  if (f.three_d_game)
    p.behaviour_line = std::string(kThreeDBehaviour) + f.self_test_hooks;
  else if (f.browser_build)
    p.behaviour_line = std::string(kBrowserBehaviour) + f.self_test_hooks;
  else
    p.behaviour_line = kPlainBehaviour;
  if (f.browser_build) p.behaviour_line += std::string(stateful_contract_invitation());
  p.js_runtime_rules = js_runtime_block();
  return p;
}

std::string gameplay_failure_hints(std::string_view failure) {
  const std::string lower = text::ascii_lower(failure);
  std::string out;
  size_t n = 0;
  auto add = [&](std::string_view hint) {
    if (!out.empty()) out += '\n';
    out += std::to_string(++n) + ". " + std::string(hint);
  };
  for (const Row& row : hint_rows())
    if (holds_any(lower, row.triggers)) add(row.text);
  if (n == 0) add("make the concrete verifier failure false while preserving render and existing behavior.");
  return out;
}

std::string runtime_failure_directives(std::string_view failure) {
  const std::string lower = text::ascii_lower(failure);
  std::string out;
  auto add = [&](std::string_view line) {
    if (!out.empty()) out += '\n';
    out += line;
  };
  if (holds_any(lower, {"distanceto", ".clone", ".copy", "reading 'x'", "position"}))
    add("Position/vector failure: fix the producer of the broken value, not the verifier hook. Entity "
        "positions "
        "used with Three.js vector methods must be real THREE.Vector3 instances, or every caller must "
        "consistently use plain numeric {x,y,z}. Do not leave player/enemy position as a detached object "
        "that "
        "lacks distanceTo/clone/copy.");
  if (holds_any(lower, {"reset", "__sivoactions", "__sivostate", "contract", "__sivoselftest", "self-test",
                        "missing state properties", "null"}))
    add("Behavior-hook/runtime failure: guard optional DOM nodes, initialize required elements before use, "
        "and "
        "wire __sivoState/__sivoActions to the live state and real functions. If the failure names missing "
        "state properties, add those properties to window.__sivoState and source them from variables the app "
        "already mutates, not from fake detached state.");
  if (holds_any(lower, {"declared-control-has-effect", "controls not wired to real input"}))
    add("Real-input wiring failure: repair the actual browser event handlers listened to by the page, "
        "canvas, "
        "focused element, or document. Do not satisfy this by adding or changing __sivoActions only; "
        "keyboard.press/down/up and mouse.click/move must mutate the live state exposed by __sivoState.");
  if (holds_any(lower, {"asymmetric behavior"}))
    add("Symmetry finding: inspect parallel entities with the same declared state shape and wire counterpart "
        "controls/handlers so effects achievable for one side can also be achieved for the matching side "
        "when "
        "the artifact declares that interaction.");
  if (holds_any(lower, {"state-invariance"}))
    add("State-invariance finding: keep action handlers scoped to their intended fields and preserve "
        "unrelated "
        "state such as positions, selected items, camera, and scroll instead of snapping them back to "
        "defaults.");
  if (holds_any(lower, {"autonomous", "player health never dropped"}) ||
      (holds_any(lower, {"enemy"}) && holds_any(lower, {"attack"}) && holds_any(lower, {"no user input"})))
    add("Autonomous-opponent failure: repair the gameplay tick/update loop so an opponent independently "
        "pursues "
        "or checks range on a timer/cooldown and reduces the player's live health when in range, without "
        "requiring a verifier/user attack call.");
  if (holds_any(lower, {"terminal", "win/lose", "ko", "game over", "winner"}))
    add("Terminal-state failure: make win/lose/KO reachable from normal state transitions, update a live "
        "phase/status/result field when either side reaches zero health, and expose that phase through "
        "__sivoState.");
  if (holds_any(lower, {"initialize", "start button", "activate"}))
    add("Activation failure: ensure the visible start/initialize control calls the real game-start path, "
        "updates the live phase/state, and is safe if clicked before all optional DOM references exist.");
  if (out.empty())
    out =
        "No extra deterministic repair directive matched this failure; make the concrete verifier failure "
        "false while preserving render and current behavior.";
  return out;
}

std::optional<std::pair<size_t, size_t>> enclosing_declaration_span(std::string_view s, size_t offset) {
  offset = std::min(offset, s.size());
  const size_t nl = offset == 0 ? std::string_view::npos : s.rfind('\n', offset - 1);
  const size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  static constexpr std::array<std::string_view, 5> kStarts{"function ", "class ", "const ", "let ",
                                                           "window.__sivo"};
  size_t start = line_start;
  const size_t first_blank = s.find_first_not_of(" \t", line_start);
  const std::string_view line =
      first_blank == std::string_view::npos ? std::string_view() : s.substr(first_blank);
  bool at_line = false;
  for (std::string_view k : kStarts)
    if (line.starts_with(k)) at_line = true;
  if (at_line) {
    start = first_blank;
  } else {
    const std::string_view before = s.substr(0, line_start);
    for (std::string_view k : kStarts) {
      const size_t found = before.rfind("\n" + std::string(k));
      if (found != std::string_view::npos) {
        start = found + 1;
        break;
      }
    }
  }
  const size_t open = s.find('{', start);
  if (open == std::string_view::npos) return std::nullopt;
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '{') ++depth;
    if (s[i] == '}' && --depth == 0) {
      const size_t end_line = s.find('\n', i);
      const size_t end = std::min(end_line == std::string_view::npos ? s.size() : end_line + 1, s.size());
      // A block that closes before the offset, or a brace found only after it, does not hold the
      // offset: that is no enclosing declaration.
      if (offset < start || offset >= end) return std::nullopt;
      return std::make_pair(start, end);
    }
  }
  return std::nullopt;
}

std::string clip_verifier_feedback(std::string_view feedback) {
  return providers::truncate_feedback_middle(feedback, 4000);
}

}  // namespace sivo::operator_::builder

#include "operator/builder/convergence_gates.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/env_table.h"
#include "core/text.h"
#include "operator/builder/page_io.h"
#include "operator/builder/walkthrough_gates.h"
#include "operator/verify/region_edit.h"
#include "operator/verify/web_normalize.h"
#include "providers/msg_sanitize.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

using page_io::cancelled;
using page_io::read_text;
using page_io::thinking;
using page_io::write_text;

constexpr size_t kLargeBytes = 12288;
constexpr size_t kLargeLines = 250;
// Whole-file rewrites of a convergence gate: the page's output limit, capped.
constexpr int64_t kWholeFileTokens = 4096;

constexpr std::string_view kStepEditSystem =
    "You edit exactly one selected region of an existing artifact. First identify the concrete cause of the "
    "browser error from the provided artifact. Then make the smallest change that fixes that cause. Do not "
    "rewrite unrelated structure. Return ONLY JSON with integer line_start and line_end fields matching the "
    "selected region plus one string field named replacement. The replacement must contain the actual code "
    "to write for that selected region only. Do not rewrite the whole file. Keep every existing working "
    "behavior outside the region. ";

constexpr std::string_view kBehaviorParagraph =
    "A behavioral verifier called your window.__sivoState / window.__sivoActions contract and found these "
    "concrete failures:\n{}\n\nFix the underlying behavior AND the contract so the state transitions become "
    "true in the running artifact. Keep window.__sivoState live/serializable, keep window.__sivoActions "
    "callable, include reset() whenever possible, and keep artifact-specific game actions wired to the live "
    "gameState. Return the COMPLETE updated file.";
constexpr std::string_view kBehaviorRegionInstruction =
    "Repair the failing live behavior and behavior contract exposed by this verifier output: {}. Replace the "
    "broken subsystem more forcefully, keep the render-clean artifact alive, and do not preserve "
    "handlers/loop wiring that still produces the same verifier signature.";
constexpr std::string_view kPlayabilityParagraph =
    "A playtester tried the game and found these problems:\n{}\n\nFix ONLY these problems so the game is "
    "genuinely PLAYABLE: track keydown/keyup state for WASD + arrow keys and move the PLAYER each frame; "
    "make "
    "the attack key reduce the enemy's health when in range; show an on-screen HUD with both fighters' "
    "health bars and a score/round indicator. Keep window.__sivoState and window.__sivoActions accurate "
    "while "
    "you fix the game. CRITICAL: keep the arena floor and BOTH fighters clearly VISIBLE on screen, and keep "
    "the camera FRAMING the arena (do NOT let the camera drift to empty space, sky, or a flat grey void). Do "
    "not remove or hide the existing 3D scene. Return the COMPLETE updated file.";
constexpr std::string_view kPlayabilityRegionInstruction =
    "Repair the failing live playability exposed by this verifier output: {}. Replace the broken "
    "input/combat/HUD/game-loop subsystem more forcefully, keep the visible scene intact, and do not "
    "preserve handlers or loop wiring that still produces the same failure.";
constexpr std::string_view kVisualParagraph =
    "A visual reviewer LOOKED at your rendered page and reported these problems:\n{}\n\nBefore editing, "
    "REASON about the most likely cause, then fix it. Common causes of these exact problems:\n- Too dark / "
    "subject invisible: lights too weak or missing → add/brighten a DirectionalLight + "
    "AmbientLight/HemisphereLight; material colours too dark; camera pointed away from the lit subject; fog "
    "density too high.\n- Everything one flat colour / no contrast: scene.fog colour equals the "
    "background/subject colour → make fog distinctly different and lighter; or no light variation.\n- 3D not "
    "visible but UI shows: an HTML overlay is on top of the canvas (z-index/order) → ensure the <canvas> "
    "sits behind the UI and the UI is pointer-events:none; or the renderer/canvas has zero size.\n- "
    "Washed-out / blown white: bloom strength or exposure too high → lower UnrealBloom strength to ~0.5-0.8 "
    "and toneMappingExposure to ~1.0.\n- Empty / sparse: add much more of the theme's content (instanced "
    "meshes/particles).\nFix the SPECIFIC problems above (lighting, exposure, colour/contrast, camera "
    "framing, overlay order, or density) so it looks genuinely impressive - without breaking anything that "
    "works. Keep the behavior contract hooks accurate too. Return the COMPLETE updated file.";

constexpr std::array<std::string_view, 10> kPolishPhrases = {"polish",
                                                             "refine the design",
                                                             "improve the design",
                                                             "make it beautiful",
                                                             "make it gorgeous",
                                                             "make it impressive",
                                                             "visual quality",
                                                             "high polish",
                                                             "production polish",
                                                             "make it look better"};

size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

std::string first90(std::string_view s) { return text::utf8_prefix_chars(s, 90); }

// The rule blocks a region rewrite of the page is guided by.
std::vector<std::string> step_guidance(const ConvergenceInput& input) {
  if (input.step_blocks) return *input.step_blocks;
  return {input.is_game ? std::string(game_requirements_block()) : std::string(),
          page_contract_blocks(input.is_game)};
}

StepEditRequest step_edit(const ConvergenceInput& input, const std::string& current, uint32_t round,
                          std::string instruction) {
  return StepEditRequest{.model = input.model,
                         .task = input.task,
                         .path = input.target,
                         .content = current,
                         .step_index = round,
                         .step_count = 2,
                         .step_text = std::move(instruction),
                         .guidance = step_guidance(input),
                         .expect_canvas = input.realtime_3d};
}

// A targeted repair of a game page for one failed gate (behaviour, or gameplay with
// `check_gameplay`).
WebRepairJob game_repair_job(const ConvergenceInput& input, const std::string& current, std::string failure,
                             bool check_gameplay, std::optional<std::string>* syntax_rejection) {
  return WebRepairJob{.model = input.model,
                      .task = input.task,
                      .path = input.target,
                      .content = current,
                      .failure = std::move(failure),
                      .expect_canvas = input.realtime_3d,
                      .is_game = true,
                      .check_gameplay = check_gameplay,
                      .verified_2d = input.verified_2d,
                      .touched_files = input.touched_files,
                      .syntax_rejection = syntax_rejection,
                      .repairs = input.repairs};
}

// A whole-file rewrite of the page for one gate: the refused reason, or the candidate to write.
struct WholeFileReply {
  bool call_failed = false;
  std::optional<std::string> candidate;  // none: refused before writing
};

asio::awaitable<WholeFileReply> whole_file_rewrite(WebRepairPorts& ports, const ConvergenceInput& input,
                                                   const std::string& current, std::string paragraph,
                                                   double temperature) {
  const std::string file_name = input.target.filename().string();
  std::string system = "You build " + std::string(page_kind_description()) +
                       " incrementally. Return ONLY the complete, current contents of " + file_name +
                       " - no fences, no commentary. Keep all working features. " +
                       std::string(extra_mile_block()) +
                       (input.rule_blocks ? *input.rule_blocks : page_contract_blocks(input.is_game));
  std::string user = "Task: " + input.task + "\n\nCurrent " + file_name + " (keep ALL of it working):\n\n" +
                     current + "\n\n" + paragraph;
  auto calling = ports.call_model(
      repair_request(input.model, std::move(system), std::move(user), temperature, kWholeFileTokens));
  auto reply = co_await std::move(calling);
  WholeFileReply out;
  if (!reply) {
    out.call_failed = true;
    co_return out;
  }
  std::string candidate = extract_page_from_reply(model_reply_text(*reply));
  if (whole_file_candidate_refusal(candidate)) co_return out;
  if (!candidate.ends_with('\n')) candidate += '\n';
  out.candidate = std::move(candidate);
  co_return out;
}

// The render check of a gate's candidate: a live drawing surface is expected of a 3D page and of
// a page that draws on a canvas (a game of DOM controls has none to show).
asio::awaitable<CheckResult> render_live(WebRepairPorts& ports, const fs::path& target,
                                         const ConvergenceInput& input) {
  const bool surface = expects_live_surface(read_text(target).value_or(""), input.realtime_3d);
  auto rendering = ports.render(target, surface, false);
  co_return co_await std::move(rendering);
}

// A gate's whole-file candidate written over the page and kept only when it renders: otherwise the
// page as it stood (`current`) is written back.
asio::awaitable<bool> candidate_renders(WebRepairPorts& ports, const ConvergenceInput& input,
                                        const std::string& current, const std::string& candidate) {
  (void)write_text(input.target, candidate);
  const CheckResult rendered = co_await render_live(ports, input.target, input);
  if (rendered.passed()) co_return true;
  (void)write_text(input.target, current);
  co_return false;
}

asio::awaitable<std::optional<Richness>> measure(WebRepairPorts& ports, const fs::path& target) {
  if (!ports.has_richness()) {
    // Without a measure the render still refreshes the screenshot.
    auto rendering = ports.render(target, true, false);
    (void)co_await std::move(rendering);
    co_return std::nullopt;
  }
  auto measuring = ports.richness(target);
  co_return co_await std::move(measuring);
}

// The screenshot comparison: the candidate is kept when its screenshot wins, or when the judge is
// undecided and its richness is not more than 1 below the page before it.
asio::awaitable<bool> candidate_looks_better(WebRepairPorts& ports, const ConvergenceInput& input,
                                             const fs::path& before_shot, double before) {
  auto measuring = measure(ports, input.target);
  const std::optional<Richness> measured = co_await std::move(measuring);
  const double after = measured ? richness_score(measured) : before;
  std::optional<char> winner;
  if (ports.has_compare_screenshots()) {
    auto comparing =
        ports.compare_screenshots(before_shot, fs::path(input.target.string() + ".shot.png"), input.task);
    winner = co_await std::move(comparing);
  }
  co_return winner == 'B' || (!winner && after >= before - 1.0);
}

void copy_screenshot(const fs::path& target, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(target.string() + ".shot.png", to, fs::copy_options::overwrite_existing, ec);
}

}  // namespace

bool expects_live_surface(std::string_view page, bool realtime_3d) {
  return realtime_3d || text::ascii_lower(page).find("<canvas") != std::string::npos;
}

bool is_small_artifact_text(std::string_view text) {
  return text.size() < kLargeBytes || line_count(text) < kLargeLines;
}

bool prefers_targeted_step_edit(std::string_view text, bool realtime_3d) {
  return realtime_3d && (text.size() > kLargeBytes || line_count(text) > kLargeLines);
}

double richness_score(const std::optional<Richness>& richness) {
  if (!richness) return 0;
  const double lit = richness->lit;
  const double factor = lit < 0.05 ? 0.2 : lit < 0.12 ? 0.5 : lit <= 0.85 ? 1.0 : lit <= 0.95 ? 0.6 : 0.3;
  return richness->spread * factor;
}

bool requests_design_polish(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  return std::any_of(kPolishPhrases.begin(), kPolishPhrases.end(),
                     [&lower](std::string_view p) { return lower.find(p) != std::string::npos; });
}

std::chrono::seconds walkthrough_build_budget(const Env& env) {
  return env::seconds(env, "SIVO_WALKTHROUGH_BUILD_BUDGET_SECS");
}

asio::awaitable<std::optional<std::string>> try_targeted_step_edit(WebRepairPorts& ports,
                                                                   StepEditRequest request) {
  if (cancelled(ports)) co_return std::nullopt;
  const std::string problem =
      fmt::format("Build step {}/{} with a targeted edit, not a whole-file rewrite: {}", request.step_index,
                  request.step_count, request.step_text);
  // The region the repair driver would pick on its second attempt: the step names no failing
  // line, so the region follows the step's words through the file.
  const verify::FailureRegion region =
      verify::select_targeted_repair_region(request.content, request.path.string(), problem, 2);
  thinking(ports, fmt::format("Large file: trying targeted step edit first ({} lines {}-{})...", region.label,
                              region.start_line, region.end_line));
  const std::string context = verify::collect_region_symbol_context(request.content, region, problem);
  std::string system = std::string(kStepEditSystem) + std::string(extra_mile_block());
  for (const auto& g : request.guidance) system += g;
  std::string user = fmt::format(
      "Task:\n{}\n\nFile: {}\nTarget path: {}\nBuild step {}/{}:\n{}\n\nSelected editable region: {} lines "
      "{}-{}\n\nRead-only referenced definitions/context:\n{}\n\nCurrent selected editable region:\n\n{}\n\n"
      "Modify ONLY this region enough to complete the build step. If the step needs a small helper, add it "
      "inside this region. Preserve renderability and all existing behavior.\n\n{}",
      request.task,
      request.file_description.empty() ? std::string(page_kind_description()) : request.file_description,
      request.path.string(), request.step_index, request.step_count, request.step_text, region.label,
      region.start_line, region.end_line, context, region.text,
      verify::format_region_repair_instructions(region));
  const int64_t tokens = std::clamp<int64_t>(static_cast<int64_t>(region.text.size() / 3), 1200, 8000);
  auto calling =
      ports.call_model(repair_request(request.model, std::move(system), std::move(user), 0.25, tokens));
  auto reply = co_await std::move(calling);
  if (!reply || cancelled(ports)) co_return std::nullopt;
  auto edit = verify::parse_region_repair(model_reply_text(*reply), region);
  if (auto* err = std::get_if<std::string>(&edit)) {
    thinking(ports, "Rejected targeted step edit output before apply: " + text::utf8_prefix_chars(*err, 140));
    co_return std::nullopt;
  }
  auto spliced =
      verify::validate_repair_region(request.content, region, std::get<verify::RegionEdit>(edit).replacement);
  if (std::holds_alternative<verify::RegionEditFailure>(spliced)) co_return std::nullopt;
  // The edited page hands its actions out as the one object every verifier reads.
  std::string candidate = verify::normalize_behavior_contract_handlers(std::get<std::string>(spliced)).text;
  if (!write_text(request.path, candidate)) co_return std::nullopt;
  auto rendering = ports.render(request.path, request.expect_canvas, false);
  const CheckResult rendered = co_await std::move(rendering);
  if (!rendered.passed()) {
    (void)write_text(request.path, request.content);
    thinking(ports,
             "↺ targeted step edit did not render cleanly: " + text::utf8_prefix_chars(rendered.detail, 100));
    co_return std::nullopt;
  }
  emit_page_change(ports, request.path, request.content, candidate);
  thinking(ports,
           fmt::format("✓ targeted step edit verified (step {}/{})", request.step_index, request.step_count));
  co_return candidate;
}

asio::awaitable<void> run_behavior_rounds(WebRepairPorts& ports, const ConvergenceInput& input,
                                          std::string& current) {
  if (!ports.has_behavior()) co_return;
  for (uint32_t round = 1; round <= 2; ++round) {
    if (cancelled(ports)) co_return;
    auto checking = ports.behavior(input.target, true);
    const CheckResult checked = co_await std::move(checking);
    if (!checked.failed() || cancelled(ports)) co_return;
    const std::string detail = checked.detail;
    thinking(ports, fmt::format("🧪 behavior check (round {}): {}", round, first90(detail)));
    auto repairing = repair_web_artifact(ports, game_repair_job(input, current, detail, false, nullptr));
    if (auto repaired = co_await std::move(repairing)) {
      current = std::move(*repaired);
      co_return;
    }
    if (cancelled(ports)) co_return;
    if (!is_small_artifact_text(current)) {
      thinking(ports,
               "Targeted behavior repair did not converge; escalating to a stronger large-region rewrite "
               "instead of accepting a partial.");
      auto editing = try_targeted_step_edit(
          ports,
          step_edit(input, current, round, fmt::format(fmt::runtime(kBehaviorRegionInstruction), detail)));
      auto edited = co_await std::move(editing);
      if (!edited) {
        thinking(ports,
                 "Large-region behavior rewrite did not land; preserving the render-clean artifact and "
                 "continuing to later convergence gates.");
        co_return;
      }
      current = std::move(*edited);
      if (input.repairs) input.repairs->push_back(fmt::format("behavior region rewrite (round {})", round));
      continue;
    }
    thinking(ports, "Targeted behavior repair did not converge - trying small-file whole-file repair");
    auto rewriting = whole_file_rewrite(ports, input, current,
                                        fmt::format(fmt::runtime(kBehaviorParagraph), detail), 0.35);
    const WholeFileReply rewrite = co_await std::move(rewriting);
    if (rewrite.call_failed || cancelled(ports)) co_return;
    if (!rewrite.candidate) continue;
    auto trying = candidate_renders(ports, input, current, *rewrite.candidate);
    if (!co_await std::move(trying)) {
      thinking(ports, fmt::format("⤺ behavior fix (round {}) broke the render - reverted", round));
      co_return;
    }
    emit_page_change(ports, input.target, current, *rewrite.candidate);
    current = *rewrite.candidate;
    if (input.repairs) input.repairs->push_back(fmt::format("behavior whole-file repair (round {})", round));
    auto again_checking = ports.behavior(input.target, true);
    const CheckResult again = co_await std::move(again_checking);
    if (again.failed()) {
      thinking(ports,
               fmt::format("↺ behavior still failing after round {}: {}", round, first90(again.detail)));
      continue;
    }
    if (again.passed()) thinking(ports, fmt::format("✓ behavior contract verified (round {})", round));
    co_return;
  }
}

asio::awaitable<void> run_playability_rounds(WebRepairPorts& ports, const ConvergenceInput& input,
                                             std::string& current) {
  if (!ports.has_gameplay()) co_return;
  const fs::path before_shot = input.target.string() + ".gbefore.png";
  for (uint32_t round = 1; round <= 2; ++round) {
    if (cancelled(ports)) co_return;
    auto playing = ports.gameplay(input.target);
    const CheckResult played = co_await std::move(playing);
    if (!played.failed() || cancelled(ports)) co_return;
    const std::string problems = played.detail;
    auto measuring = measure(ports, input.target);
    const double before = richness_score(co_await std::move(measuring));
    copy_screenshot(input.target, before_shot);
    thinking(ports, fmt::format("🎮 playability check (round {}): {}", round, first90(problems)));
    std::optional<std::string> rejection;
    auto repairing = repair_web_artifact(ports, game_repair_job(input, current, problems, true, &rejection));
    if (auto repaired = co_await std::move(repairing)) {
      current = std::move(*repaired);
      thinking(ports, fmt::format("✓ playability repaired with targeted region edit (round {})", round));
      continue;
    }
    if (cancelled(ports)) co_return;
    if (!is_small_artifact_text(current)) {
      thinking(ports,
               "Targeted playability repair did not converge; escalating to a stronger large-region rewrite "
               "instead of stopping this convergence pass.");
      auto editing = try_targeted_step_edit(
          ports, step_edit(input, current, round,
                           fmt::format(fmt::runtime(kPlayabilityRegionInstruction), problems)));
      auto edited = co_await std::move(editing);
      if (!edited) co_return;
      current = std::move(*edited);
      if (input.repairs)
        input.repairs->push_back(fmt::format("playability region rewrite (round {})", round));
      thinking(ports, fmt::format("✓ playability repaired with large-region rewrite (round {})", round));
      continue;
    }
    auto rewriting = whole_file_rewrite(ports, input, current,
                                        fmt::format(fmt::runtime(kPlayabilityParagraph), problems), 0.4);
    const WholeFileReply rewrite = co_await std::move(rewriting);
    if (rewrite.call_failed || cancelled(ports)) co_return;
    if (!rewrite.candidate) continue;
    auto trying = candidate_renders(ports, input, current, *rewrite.candidate);
    if (!co_await std::move(trying)) co_return;
    auto judging = candidate_looks_better(ports, input, before_shot, before);
    if (!co_await std::move(judging)) {
      (void)write_text(input.target, current);
      thinking(ports, fmt::format("⤺ playability fix (round {}) hurt the visuals - reverted", round));
      co_return;
    }
    emit_page_change(ports, input.target, current, *rewrite.candidate);
    current = *rewrite.candidate;
    if (input.repairs)
      input.repairs->push_back(fmt::format("playability whole-file repair (round {})", round));
    thinking(ports, fmt::format("✓ applied playability fix (round {})", round));
  }
}

asio::awaitable<std::optional<std::string>> run_visual_review(WebRepairPorts& ports,
                                                              const ConvergenceInput& input,
                                                              std::string& current,
                                                              std::string_view latest_usable) {
  const auto elapsed = ports.clock->steady_now() - input.started;
  if (elapsed > input.budget) {
    if (!text::trim(latest_usable).empty()) {
      (void)write_text(input.target, latest_usable);
      current = std::string(latest_usable);
      if (input.touched_files && std::find(input.touched_files->begin(), input.touched_files->end(),
                                           input.target.string()) == input.touched_files->end())
        input.touched_files->push_back(input.target.string());
    }
    co_return fmt::format(
        "incremental build reached its internal budget after {} seconds before visual review; preserved the "
        "latest non-empty artifact for review",
        std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  }
  if (!ports.has_review_screenshot()) co_return std::nullopt;
  const fs::path shot = input.target.string() + ".shot.png";
  const fs::path before_shot = input.target.string() + ".before.png";
  const bool polish = requests_design_polish(input.task);
  for (uint32_t round = 1; round <= 2; ++round) {
    if (cancelled(ports)) co_return std::nullopt;
    // The render refreshes the page's screenshot, kept as the page before any repair; then its
    // richness is measured.
    auto rendering = ports.render(input.target, true, false);
    (void)co_await std::move(rendering);
    copy_screenshot(input.target, before_shot);
    auto measuring = measure(ports, input.target);
    const double before = richness_score(co_await std::move(measuring));
    auto reviewing = ports.review_screenshot(shot, input.task);
    const std::optional<std::string> problems = co_await std::move(reviewing);
    if (cancelled(ports)) co_return std::nullopt;
    if (!problems) {
      thinking(ports, fmt::format("👁 visual review: looks good (richness {:.1f})", before));
      co_return std::nullopt;
    }
    thinking(ports, fmt::format("👁 visual review (round {}): {}", round, first90(*problems)));
    if (!polish) {
      const std::string cut = providers::truncate_feedback_middle(*problems, 4000);
      ports.emit(json{{"type", "tool_result"},
                        {"tool", "visual_review"},
                        {"phase", "visual_review"},
                        {"status", "PASS_WITH_WARNINGS"},
                        {"warnings", json::array({cut})},
                        {"result",
                         {{"output",
                           "PASS with warnings: visual review is heuristic and was recorded without "
                           "triggering repair: " +
                               cut}}}});
      co_return std::nullopt;
    }
    if (prefers_targeted_step_edit(current, input.realtime_3d)) {
      auto editing = try_targeted_step_edit(
          ports, step_edit(input, current, round,
                           "Address visual review problems without rewriting the whole file: " + *problems));
      auto edited = co_await std::move(editing);
      if (!edited) {
        thinking(ports, "Targeted visual repair did not land; refusing large whole-file visual rewrite");
        co_return std::nullopt;
      }
      current = std::move(*edited);
      if (input.repairs) input.repairs->push_back(fmt::format("visual region edit (round {})", round));
      thinking(ports, fmt::format("✓ visual issue repaired with targeted edit (round {})", round));
      continue;
    }
    auto rewriting = whole_file_rewrite(ports, input, current,
                                        fmt::format(fmt::runtime(kVisualParagraph), *problems), 0.4);
    const WholeFileReply rewrite = co_await std::move(rewriting);
    if (rewrite.call_failed || cancelled(ports)) co_return std::nullopt;
    if (!rewrite.candidate) continue;
    auto trying = candidate_renders(ports, input, current, *rewrite.candidate);
    if (!co_await std::move(trying)) {
      thinking(ports, fmt::format("⤺ visual fix (round {}) broke the render - reverted", round));
      co_return std::nullopt;
    }
    auto judging = candidate_looks_better(ports, input, before_shot, before);
    if (!co_await std::move(judging)) {
      (void)write_text(input.target, current);
      thinking(ports, fmt::format("⤺ visual fix (round {}) didn't look better - reverted", round));
      co_return std::nullopt;
    }
    emit_page_change(ports, input.target, current, *rewrite.candidate);
    current = *rewrite.candidate;
    if (input.repairs) input.repairs->push_back(fmt::format("visual whole-file repair (round {})", round));
    thinking(ports, fmt::format("✓ visual fix (round {}) accepted - looks better", round));
  }
  co_return std::nullopt;
}

}  // namespace sivo::operator_::builder

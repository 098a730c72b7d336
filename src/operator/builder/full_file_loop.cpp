#include "operator/builder/full_file_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/env_table.h"
#include "core/json.h"
#include "core/json_duplicate_key.h"
#include "core/whole_file.h"
#include "core/log.h"
#include "core/text.h"
#include "operator/builder/browser_verifier.h"
#include "operator/builder/build_prompt_pieces.h"
#include "operator/builder/page_io.h"
#include "operator/builder/repair_session.h"
#include "operator/builder/strict_gate.h"
#include "operator/builder/verified_2d_pass.h"
#include "operator/builder/walkthrough_gates.h"
#include "operator/kernel/file_change.h"
#include "operator/verify/failure_kinds.h"
#include "operator/verify/three_repairs.h"
#include "operator/verify/verified_2d.h"
#include "operator/verify/web_normalize.h"
#include "providers/msg_sanitize.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kShortSystem =
    "Return ONLY the COMPLETE contents of {}: <!doctype html> through closing </html>. No markdown fences, "
    "no commentary, no tool calls, no diffs, no placeholders, and no TODOs.";
constexpr std::string_view kLongSystemHead =
    "You are authoring a brand-new self-contained HTML artifact. Return ONLY the COMPLETE contents of {}: "
    "<!doctype html> through closing </html>. No markdown fences, no commentary, no tool calls, no diffs, "
    "no placeholders, no TODOs. The file must be production-complete in this single response.";

// The compact brief of a game: what makes a one-file canvas game run and stay playable, and the
// state hook its play-test reads.
constexpr std::string_view kGameBrief =
    "Build a complete, polished, genuinely PLAYABLE browser game in ONE self-contained HTML file: vanilla "
    "JS + canvas, all game logic you design, and it must actually run in the browser with no errors and "
    "respond to real input. CRITICAL SCOPING RULE: declare every piece of game state (canvas, ctx, the "
    "arrays of bullets, asteroids or stars, score, lives, player, keys) and every function at the top "
    "level of the script, never inside init(), DOMContentLoaded, window.onload or a handler callback - "
    "defining them inside a callback is the #1 cause of 'X is not defined' / 'X is not a function' "
    "runtime errors. Put exactly one canvas element in the body before the script and read it with the "
    "same id. Start the requestAnimationFrame loop on page load; never leave a blank canvas behind a "
    "start screen. Arrow-key/WASD keydown and keyup handlers and a restart control must change the one "
    "game-state object the loop reads. CRITICAL game-over rule: gameOver=false and a live game on load, "
    "the player spawned away from walls and from itself, and game over only after a real collision once "
    "the player has begun moving. CRITICAL no-instant-death rule: in a game that can end on a collision "
    "the avatar starts stationary and moves only after the first arrow/WASD/key press. A real-time game "
    "stays playable and non-terminal for several seconds without input. The Restart/Play-again control "
    "resets all state and restarts the loop. REQUIRED FOR VERIFICATION: expose window.__sivoState = () => "
    "({...}) that returns the LIVE game state object the loop reads every frame - it MUST include the "
    "player's current direction/velocity (the exact variable your keydown handlers mutate), plus score "
    "and gameOver. Before answering, check silently: the canvas exists and is sized; the same canvas id "
    "is used; every referenced name is defined exactly once; the input handlers change the state; "
    "drawing paints pixels on startup and after input; the loop cannot crash on undefined values; there "
    "are no external assets.";
constexpr std::string_view kPageBrief =
    "Build a complete, polished, genuinely WORKING interactive browser page/app in ONE self-contained "
    "HTML file: vanilla JS + HTML/CSS, all behavior you design, and it must actually run in the browser "
    "with no errors and respond to real input. Author the whole file.";
constexpr std::string_view kCompactAssetsLine =
    " Generated assets are already present in the task context; embed at least one exact listed relative "
    "path when it matches the request.";
constexpr std::string_view kLongAssetRule =
    "\n\nGenerated asset rule: embed at least one exact listed generated asset relative path when it "
    "matches the request; do not replace it with a gradient, placeholder, or invented path.";
constexpr std::string_view kVerified2DHint =
    " In particular, if input produced no response or a runtime error, use the verified `makeInput`, "
    "`getCanvas2D`, `clearCanvas`, `startLoop`, and `resetState` helpers already present in the page "
    "rather than re-implementing that plumbing or redefining those helper names.";
constexpr std::string_view kPlainHint =
    " Fix the actual loop/input/runtime defect directly instead of blindly rewriting the whole game.";

bool blank(std::string_view s) { return text::trim(s).empty(); }

std::string file_name_of(const fs::path& target) {
  const std::string s = target.string();
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// The loop's state across passes.
struct LoopState {
  std::string current, feedback;
  uint32_t pass = 0;
  uint8_t verifier_failures = 0;
  int64_t best_score = 0;
  std::string best_text;
  verify::FailureSignatureTracker signatures;
  // The gameplay failure signature last counted, the pass it was counted in, and its repeats.
  std::optional<std::string> gameplay_signature;
  uint32_t gameplay_pass = 0;
  uint8_t gameplay_count = 0;
};

struct PassEnd {
  enum class Kind { next, done, failed, cancelled } kind = Kind::next;
  std::string text;
};

std::string retry_block(const FullFileBuildRequest& req, const LoopState& st, std::string_view escalation,
                        std::string_view known_fix, std::string_view file_name) {
  if (blank(st.feedback)) return {};
  const std::string feedback = clip_verifier_feedback(st.feedback);
  if (req.flags.game) {
    const std::string previous = providers::truncate_feedback_middle(st.current, 80000);
    const std::string hint(req.flags.verified_2d ? kVerified2DHint : kPlainHint);
    const std::string usage = req.flags.verified_2d ? " " + verify::plumbing_usage_hint() : std::string();
    return fmt::format(
        "\n\n{}{}Your previous attempt did NOT run correctly. The EXACT browser error / play-test failure "
        "is:\n{}\n\nHere is that previous version for reference:\n\n{}\n\nReturn a corrected COMPLETE {} "
        "that fixes THIS exact error. Keep the parts that genuinely work, but do NOT preserve broken code: "
        "if the same error keeps recurring, REPLACE the broken piece with a simpler, correct "
        "implementation from scratch rather than patching around it.{}{} Make sure: the "
        "requestAnimationFrame loop starts on load and draws every frame; every key/click handler "
        "references variables that are actually defined; restart resets and restarts the loop; the "
        "score/HUD/rendering visibly change after Arrow/WASD/Space/click. Return ONLY the complete file.",
        known_fix, escalation, feedback, previous, file_name, hint, usage);
  }
  return fmt::format(
      "\n\n{}{}The previous complete file did not pass verification. Concrete feedback:\n{}\n\nReturn a "
      "corrected COMPLETE file. Do not answer with a patch or diff.",
      known_fix, escalation, feedback);
}

std::pair<std::string, std::string> pass_prompts(const FullFileBuildRequest& req, bool compact,
                                                 std::string_view file_name, std::string_view retry) {
  if (compact) {
    std::string user = "Task:\n" + req.task + req.asset_block + "\n\n" +
                       std::string(req.flags.game ? kGameBrief : kPageBrief) +
                       std::string(blank(req.asset_block) ? std::string_view() : kCompactAssetsLine) + " " +
                       std::string(stateful_contract_invitation()) + "\nWrite the entire " +
                       std::string(file_name) + " and end with </html>." + std::string(retry);
    return {fmt::format(kShortSystem, file_name), std::move(user)};
  }
  std::string system = fmt::format(kLongSystemHead, file_name) + std::string(extra_mile_block()) +
                       (req.flags.three_d ? req.three_d_rules : std::string()) + req.game_requirements +
                       req.behaviour_line + req.js_runtime_rules;
  const std::string three_d_rule = req.flags.three_d && !blank(req.three_d_rules)
                                       ? "\n\n3D authoring rule: " + std::string(text::trim(req.three_d_rules))
                                       : std::string();
  std::string user = "Task:\n" + req.task + req.asset_block + "\n\nAuthor the entire " +
                     std::string(file_name) +
                     " now as one complete self-contained HTML file. It must end with </html>." +
                     std::string(blank(req.asset_block) ? std::string_view() : kLongAssetRule) + three_d_rule +
                     std::string(retry);
  return {std::move(system), std::move(user)};
}

// The inline-script check and the verified 2D composition check of a written page.
std::optional<std::string> verified_2d_preflight(std::string_view text) {
  if (auto issue = verify::verified_2d_composition_issue(text)) return issue;
  if (auto syntax = first_inline_script_syntax_error(text))
    return "2D canvas game must keep inline JavaScript syntactically valid after deterministic "
           "normalization. " +
           *syntax;
  return std::nullopt;
}

void note_changed(PageBuildOutcome& out, const fs::path& target) {
  if (std::ranges::find(out.touched_files, target.string()) == out.touched_files.end())
    out.touched_files.push_back(target.string());
}

std::string reread(const fs::path& target, const std::string& fallback) {
  return page_io::read_text(target).value_or(fallback);
}

// The acceptance properties the kernel's test-first step left beside the page; none when it left
// none or the manifest is not a whole record (a repeated or missing field, a property without its
// statement).
std::vector<std::string> manifest_properties(const fs::path& target) {
  const std::optional<fs::path> at = kernel::acceptance_manifest_path(target);
  if (!at) return {};
  const std::optional<std::string> text = page_io::read_text(*at);
  if (!text) return {};
  const JsonWithDuplicate doc = parse_json_noting_duplicate(*text);
  if (doc.duplicate || doc.value.is_discarded()) return {};
  // A record is an object with its named fields or an array of them in their order.
  auto field = [](const json& record, std::string_view name, size_t index) -> const json* {
    if (record.is_object()) {
      const auto it = record.find(std::string(name));
      return it == record.end() ? nullptr : &*it;
    }
    return record.is_array() && index < record.size() ? &record[index] : nullptr;
  };
  auto is_record = [](const json& record, size_t fields) {
    return record.is_object() || (record.is_array() && record.size() == fields);
  };
  if (!is_record(doc.value, 2)) return {};
  const json* task = field(doc.value, "task", 0);
  const json* props = field(doc.value, "properties", 1);
  if (!task || !task->is_string() || !props || !props->is_array()) return {};
  std::vector<std::string> out;
  for (const json& p : *props) {
    const json* statement = is_record(p, 1) ? field(p, "statement", 0) : nullptr;
    if (!statement || !statement->is_string()) return {};
    out.push_back(statement->get<std::string>());
  }
  return out;
}

// The gameplay failure's repeat count within the loop: counted at most once per pass.
std::optional<std::pair<std::string, uint8_t>> track_gameplay_signature(LoopState& st, std::string_view failure) {
  const std::optional<std::string> signature = verify::gameplay_failure_signature(failure);
  if (!signature) return std::nullopt;
  const std::string summary =
      verify::gameplay_failure_focus(failure).value_or(std::string(text::trim(failure)));
  if (st.gameplay_signature && st.gameplay_pass == st.pass && *st.gameplay_signature == *signature)
    return std::pair{summary, std::max<uint8_t>(st.gameplay_count, 1)};
  st.gameplay_count = st.gameplay_signature == signature
                          ? static_cast<uint8_t>(std::min<int>(st.gameplay_count + 1, 255))
                          : uint8_t{1};
  st.gameplay_signature = signature;
  st.gameplay_pass = st.pass;
  return std::pair{summary, st.gameplay_count};
}

struct Build {
  WebRepairPorts& ports;
  const FullFileBuildRequest& req;
  PageBuildOutcome& out;
  LoopState st;
  const bool compact;
  const std::string file_name;

  asio::awaitable<StrictGateOutcome> gate() {
    if (compact) {
      auto gating = run_strict_clean_gate(ports, req.target, req.flags.three_d, req.flags.game);
      co_return co_await std::move(gating);
    }
    ExitGateRequest exit{.goal = req.task,
                         .path = req.target,
                         .model = req.model,
                         .expect_canvas = req.flags.three_d,
                         .is_game = req.flags.game,
                         .behavior_gate = req.flags.behavior_gate || has_behavior_contract_hooks(st.current),
                         .verified_2d = req.flags.verified_2d,
                         .completion = req.completion,
                         .touched_files = &out.touched_files,
                         .repairs = &out.repairs};
    auto gating = run_artifact_exit_gate(ports, std::move(exit));
    const ExitGateOutcome g = co_await std::move(gating);
    co_return StrictGateOutcome{g.passed, g.text};
  }

  PassEnd success(std::string summary) {
    out.status = "done";
    return PassEnd{PassEnd::Kind::done, std::move(summary)};
  }

  // The local test of a plain page: nothing when the pass goes on to the browser gate.
  asio::awaitable<std::optional<PassEnd>> local_test() {
    if (compact || req.flags.game) {
      if (st.pass == 1)
        page_io::thinking(ports,
                          "Clean build mode: author the first complete file, run the strict browser/play "
                          "gate, then repair the same artifact from real observations.");
      co_return std::nullopt;
    }
    kernel::AcceptanceVerdict verdict{kernel::AcceptanceVerdict::Outcome::not_run, "no local verifier"};
    if (req.local_verifier) {
      const std::vector<std::string> properties = manifest_properties(req.target);
      kernel::AcceptanceDrive drive{
          .page = req.target,
          .page_text = st.current,
          .request = req.task,
          .manifest = properties.empty() ? std::string() : kernel::acceptance_verifier_manifest(properties),
          .expects_interaction = req.flags.behavior_gate || req.flags.interactive_app,
          .is_game = req.flags.game,
          .prior_failure = st.feedback,
          .attempt = static_cast<uint8_t>(std::min<uint32_t>(st.pass, 255))};
      auto driving = req.local_verifier->drive(std::move(drive));
      verdict = co_await std::move(driving);
    }
    using Outcome = kernel::AcceptanceVerdict::Outcome;
    if (verdict.outcome == Outcome::failed) {
      st.verifier_failures =
          text::contains(text::ascii_lower(verdict.text), "could not produce a compact runnable verifier")
              ? uint8_t{2}
              : static_cast<uint8_t>(std::min<int>(st.verifier_failures + 1, 255));
      st.feedback = "model-authored local verifier failed: " + verdict.text;
      page_io::thinking(ports, fmt::format("Local verifier failed ({}): {}", st.verifier_failures,
                                           text::utf8_prefix_chars(verdict.text, 160)));
      if (st.verifier_failures < 2) co_return PassEnd{};
      page_io::thinking(ports,
                        "Local verifier failed twice; escalating this pass to the generic browser/play gate.");
      co_return std::nullopt;
    }
    if (verdict.outcome == Outcome::passed) {
      st.verifier_failures = 0;
      page_io::thinking(ports, "✓ model-authored local verifier passed: " +
                                   text::utf8_prefix_chars(verdict.text, 160));
      st.current = reread(req.target, st.current);
      co_return success(fmt::format(
          "Built {} with fresh full-file authoring in {} complete write(s) ({} bytes); model-authored local "
          "verifier passed.",
          file_name, st.pass, st.current.size()));
    }
    page_io::thinking(ports,
                      "Local verifier timed out; treating it as unavailable and continuing to the generic "
                      "browser/play gate without repair feedback.");
    co_return std::nullopt;
  }

  // The render check of a page that is not compact, with the deterministic rewrite tried once.
  asio::awaitable<std::optional<PassEnd>> render_check() {
    auto rendering = ports.render(req.target, req.flags.three_d, false);
    CheckResult rendered = co_await std::move(rendering);
    if (!rendered.failed()) co_return std::nullopt;
    const verify::NormalizedArtifact fixed = verify::normalize_web_artifact(st.current, rendered.detail);
    if (fixed.changed) {
      page_io::thinking(ports, "Trying deterministic pre-verifier repair: " + page_io::joined(fixed.notes, ", "));
      if (const auto wrote = write_file_or_reason(req.target, fixed.text); !wrote) {
        out.status = "failed";
        co_return PassEnd{PassEnd::Kind::failed, "could not write deterministic repair candidate: " + wrote.error()};
      }
      auto again = ports.render(req.target, req.flags.three_d, false);
      if ((co_await std::move(again)).failed())
        (void)page_io::write_text(req.target, st.current);
      else
        st.current = fixed.text;
    }
    auto last = ports.render(req.target, req.flags.three_d, false);
    rendered = co_await std::move(last);
    if (!rendered.failed()) co_return std::nullopt;
    st.feedback = "browser render verification failed: " + rendered.detail;
    co_return PassEnd{};
  }

  asio::awaitable<PassEnd> verify_pass() {
    auto testing = local_test();
    if (std::optional<PassEnd> ended = co_await std::move(testing)) co_return *ended;
    if (!compact) {
      auto checking = render_check();
      if (std::optional<PassEnd> ended = co_await std::move(checking)) co_return *ended;
    }
    auto gating = gate();
    const StrictGateOutcome g = co_await std::move(gating);
    if (g.passed) {
      st.current = reread(req.target, st.current);
      page_io::thinking(ports, fmt::format("✓ full-file authored {} passed browser/play verification ({} bytes)",
                                           file_name, st.current.size()));
      co_return success(fmt::format("Built {} with fresh full-file authoring in {} complete write(s) ({} bytes).",
                                    file_name, st.pass, st.current.size()));
    }
    st.feedback = g.text;
    log::out(fmt::format("[full_file] pass {} of {}: the {} gate failed: {}", st.pass, file_name,
                         compact ? "strict" : "exit", text::utf8_prefix_chars(g.text, 1200)));
    if (compact && req.flags.game && text::trim(st.current).size() > 512) {
      page_io::thinking(ports,
                        "Strict game gate failed; entering same-artifact RepairSession instead of re-authoring "
                        "the whole file.");
      std::vector<std::string> changed = out.touched_files;
      auto repairing = run_repair_session(ports, RepairSessionRequest{.model = req.model,
                                                                      .task = req.task,
                                                                      .path = req.target,
                                                                      .base_text = st.current,
                                                                      .observation = g.text,
                                                                      .three_d = req.flags.three_d,
                                                                      .game = req.flags.game,
                                                                      .changed_files = &changed});
      const RepairSessionOutcome repaired = co_await std::move(repairing);
      out.touched_files = std::move(changed);
      switch (repaired.kind) {
        case RepairSessionOutcome::Kind::passed: {
          st.current = repaired.text;
          auto confirming = run_strict_clean_gate(ports, req.target, req.flags.three_d, req.flags.game);
          const StrictGateOutcome again = co_await std::move(confirming);
          if (again.passed) {
            st.current = reread(req.target, st.current);
            out.repairs.push_back("same-artifact RepairSession");
            page_io::thinking(ports,
                              fmt::format("✓ same-artifact RepairSession passed the strict browser/play gate "
                                          "for {} ({} bytes)",
                                          file_name, st.current.size()));
            co_return success(fmt::format(
                "Built {} with fresh full-file authoring plus same-artifact RepairSession in {} complete "
                "write(s) ({} bytes).",
                file_name, st.pass, st.current.size()));
          }
          st.feedback = again.text;
          break;
        }
        case RepairSessionOutcome::Kind::exhausted:
          st.feedback = repaired.text;
          page_io::thinking(ports,
                            "RepairSession exhausted through a named structural path; allowing a rare "
                            "anti-regression full-file reset.");
          // The file holds the session's working text; the next pass starts from it.
          st.current = reread(req.target, st.current);
          break;
        case RepairSessionOutcome::Kind::cancelled:
          out.status = "cancelled";
          co_return PassEnd{PassEnd::Kind::cancelled, std::string(repaired.text)};
      }
    }
    if (req.flags.game && !st.best_text.empty()) {
      const int64_t score = game_artifact_score(st.current);
      if (score + 100 < st.best_score && st.current != st.best_text) {
        page_io::thinking(ports, fmt::format("Rewrite regressed the game (score {} vs best {}); rolling back to "
                                             "the best artifact ({} bytes) before the next fix.",
                                             score, st.best_score, st.best_text.size()));
        st.current = st.best_text;
        (void)page_io::write_text(req.target, st.current);
      }
    }
    if (req.flags.game)
      if (auto repeated = track_gameplay_signature(st, st.feedback); repeated && repeated->second >= 2)
        page_io::thinking(ports, fmt::format("Repeated gameplay verifier signature after {} similar passes "
                                             "(through full-file authoring pass {}): {}. Escalating the next "
                                             "rewrite instead of stopping.",
                                             repeated->second, st.pass, repeated->first));
    co_return PassEnd{};
  }

  asio::awaitable<PassEnd> one_pass(std::optional<std::string>& last_model_error) {
    st.pass = std::min<uint32_t>(st.pass + 1, 255);
    std::string escalation;
    if (auto tracked = st.signatures.track(st.feedback)) {
      if (tracked->second >= 2)
        page_io::thinking(ports, "Same full-file verifier signature repeated (" +
                                     text::utf8_prefix_chars(tracked->first, 160) +
                                     "). Escalating the next full rewrite instead of stopping.");
      escalation = verify::escalation_note("full-file", tracked->second);
    }
    if (page_io::cancelled(ports)) {
      out.status = "cancelled";
      co_return PassEnd{PassEnd::Kind::cancelled, "build cancelled by the user"};
    }
    const std::string known_fix = known_fix_hint_block(st.feedback);
    if (auto hint = known_fix_hint(st.feedback))
      ports.emit(json{{"type", "op_thinking"},
                      {"audience", "panel"},
                      {"label", "Dynamic JS repair memory matched: " + *hint}});
    const std::string retry = retry_block(req, st, escalation, known_fix, file_name);
    page_io::thinking(ports, fmt::format("Full-file authoring pass {}: asking the model for the complete {}...",
                                         st.pass, file_name));
    auto [system, user] = pass_prompts(req, compact, file_name, retry);
    const json body = repair_request(req.model, std::move(system), std::move(user),
                                     full_file_temperature(st.pass, !escalation.empty()), 32768);
    auto calling = ports.call_model(body);
    const Result<json> reply = co_await std::move(calling);
    if (!reply) {
      const std::string error = reply.error().message;
      // The same failure twice in a row (a refused key, a lane that is gone) will not pass on a
      // third try: the build ends instead of asking again.
      if (last_model_error == error) {
        out.status = "incomplete";
        co_return PassEnd{PassEnd::Kind::failed,
                          "FULL_FILE_BUILD_INCOMPLETE: the model call failed twice in a row: " + error};
      }
      last_model_error = error;
      st.feedback = "model call failed: " + error;
      co_return PassEnd{};
    }
    last_model_error.reset();
    std::string candidate =
        verify::fix_three_addon_imports(file_body_from_reply(model_reply_text(*reply), req.target.string()));
    if (auto refused = full_file_candidate_refusal(candidate, st.current, st.feedback, req.flags)) {
      st.feedback = *refused;
      page_io::thinking(ports, "Full-file candidate refused: " + text::utf8_prefix_chars(*refused, 160));
      co_return PassEnd{};
    }
    if (!candidate.ends_with('\n')) candidate += '\n';
    emit_page_change(ports, req.target, st.current, candidate);
    const Result<std::string> wrote = kernel::write_file_fast_path(
        [this](json event) { ports.emit(std::move(event)); }, req.target, candidate, ports.written_files);
    if (!wrote) {
      out.status = "failed";
      co_return PassEnd{PassEnd::Kind::failed, "could not write complete file: " + wrote.error().message};
    }
    std::string normalize_error;
    st.current =
        apply_verified_2d_primitives(ports, req.target, candidate, req.flags.verified_2d, &normalize_error);
    if (!normalize_error.empty()) {
      out.status = "failed";
      co_return PassEnd{PassEnd::Kind::failed,
                        "could not write normalized complete file: " + normalize_error};
    }
    if (compact)
      if (auto syntax = first_inline_script_syntax_error(st.current)) {
        st.feedback = *syntax;
        page_io::thinking(ports, "Clean build syntax preflight failed; skipping browser gate and feeding back: " +
                                     text::utf8_prefix_chars(*syntax, 160));
        co_return PassEnd{};
      }
    if (req.flags.game) {
      const int64_t score = game_artifact_score(st.current);
      if (score > st.best_score) {
        st.best_score = score;
        st.best_text = st.current;
      }
    }
    note_changed(out, req.target);
    page_io::thinking(ports, fmt::format("✓ wrote complete {} in one full-file pass ({} bytes)", file_name,
                                         st.current.size()));
    if (req.flags.verified_2d)
      if (auto problem = verified_2d_preflight(st.current)) {
        st.feedback = *problem;
        page_io::thinking(ports, "Verified 2D preflight failed: " + *problem);
        co_return PassEnd{};
      }
    auto verifying = verify_pass();
    co_return co_await std::move(verifying);
  }
};

}  // namespace

FullFileLimits full_file_limits(const Env& env) {
  return FullFileLimits{.max_passes = static_cast<uint32_t>(env::integer(env, "SIVO_FULL_FILE_MAX_PASSES")),
                        .wall = env::seconds(env, "SIVO_FULL_FILE_WALL_SECS")};
}

bool full_file_uses_strict_gate(bool expect_canvas, bool is_game, bool behavior_gate) {
  return !expect_canvas && (is_game || behavior_gate);
}

int64_t game_artifact_score(std::string_view text) {
  int64_t score = 0;
  if (text::contains(text, "<canvas")) score += 100;
  if (text::contains(text, "requestAnimationFrame")) score += 120;
  if (text::contains(text, "addEventListener") &&
      (text::contains(text, "keydown") || text::contains(text, "keyup") || text::contains(text, "'click'") ||
       text::contains(text, "\"click\"")))
    score += 120;
  if (text::contains(text, "getContext")) score += 40;
  return score + std::min<int64_t>(static_cast<int64_t>(text.size() / 100), 150);
}

std::optional<std::string> full_file_candidate_refusal(std::string_view candidate, std::string_view current,
                                                       std::string_view feedback, const FullFileFlags& flags) {
  if (text::trim(candidate).size() < 512) return "model returned too little content for a complete artifact";
  if (text::contains(candidate, "<tool_call>"))
    return "model returned tool-call text instead of complete file content";
  if (html_looks_truncated(candidate))
    return blank(feedback) ? std::string("HTML was truncated before closing </html> or </script>")
                           : "HTML was truncated before closing </html> or </script>. Keep fixing the earlier "
                             "verifier feedback too:\n" +
                                 clip_verifier_feedback(feedback);
  if (flags.three_d_game && candidate.size() < 8000)
    return fmt::format(
        "model returned only {} bytes; a playable Three.js first-person voxel game needs a substantial "
        "complete implementation, not a tiny stub",
        candidate.size());
  if ((flags.game || flags.three_d) && current.size() >= 12000 && 3 * candidate.size() < 2 * current.size())
    return fmt::format(
        "model attempted to replace a substantial {} byte artifact with a much smaller {} byte file; "
        "preserve the complete game and make targeted fixes instead",
        current.size(), candidate.size());
  return std::nullopt;
}

double full_file_temperature(uint32_t pass, bool escalated) {
  if (pass <= 1) return 0.35;
  return escalated ? 0.4 : 0.25;
}

asio::awaitable<PageBuildOutcome> run_full_file_page_build(WebRepairPorts& ports, FullFileBuildRequest request) {
  PageBuildOutcome out;
  out.status = "incomplete";
  Build build{.ports = ports,
              .req = request,
              .out = out,
              .st = {},
              .compact = full_file_uses_strict_gate(request.flags.three_d, request.flags.game,
                                                    request.flags.behavior_gate),
              .file_name = file_name_of(request.target)};
  const PageBuildRequest page{.target = request.target};
  auto preparing = prepare_target(ports, page);
  if (std::optional<std::string> refused = co_await std::move(preparing)) {
    out.status = "failed";
    out.summary = std::move(*refused);
    co_return out;
  }
  if (std::optional<std::string> before = page_io::read_text(request.target)) build.st.current = *before;
  const auto started = ports.clock->steady_now();
  std::optional<std::string> last_model_error;
  const uint32_t max_passes = std::max<uint32_t>(request.limits.max_passes, 1);
  for (;;) {
    if (build.st.pass >= max_passes) {
      out.status = "incomplete";
      out.summary = fmt::format("FULL_FILE_BUILD_INCOMPLETE: {} did not pass verification after {} complete-file "
                                "pass(es); last failure: {}",
                                build.file_name, build.st.pass,
                                text::utf8_prefix_chars(build.st.feedback, 600));
      break;
    }
    if (ports.clock->steady_now() - started >= request.limits.wall) {
      out.status = "incomplete";
      out.summary = fmt::format("FULL_FILE_BUILD_INCOMPLETE: {} did not pass verification within {} s ({} "
                                "pass(es)); last failure: {}",
                                build.file_name, request.limits.wall.count(), build.st.pass,
                                text::utf8_prefix_chars(build.st.feedback, 600));
      break;
    }
    auto passing = build.one_pass(last_model_error);
    const PassEnd end = co_await std::move(passing);
    if (end.kind == PassEnd::Kind::next) continue;
    out.summary = end.text;
    break;
  }
  out.steps_total = build.st.pass;
  co_return out;
}

}  // namespace sivo::operator_::builder

#include "operator/builder/walkthrough_gates.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "core/env_table.h"
#include "core/json.h"
#include "core/text.h"
#include "operator/builder/browser_verifier.h"
#include "operator/builder/page_io.h"
#include "operator/builder/verified_2d_pass.h"
#include "operator/kernel/file_change.h"
#include "operator/text/small_text.h"
#include "operator/verify/web_normalize.h"
#include "providers/msg_sanitize.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

using page_io::cancelled;
using page_io::contains;
using page_io::joined;
using page_io::thinking;
using page_io::write_text;

constexpr std::string_view kExtraMile =
    " GO THE EXTRA MILE - build the complete, polished artifact a user would actually want: multiple real "
    "sections or states when appropriate, meaningful copy/content, intentional layout, responsive styling, "
    "and every visible control wired to real behavior. Never ship a thin placeholder, dead button, fake "
    "form, or one-section stub when the request implies a richer experience.";
constexpr std::string_view kKind =
    "a single self-contained HTML page (markup + CSS + vanilla JS in the same file; external libraries only "
    "via a CDN <script>/importmap)";
constexpr std::string_view kGameRequirements =
    " GAME REQUIREMENTS - it must be genuinely PLAYABLE, not a static mockup: (1) a canonical `gameState` "
    "object for the live truth; (2) a clear board/play area; (3) click/keyboard controls that update "
    "gameState and the visible UI; (4) rules that reject invalid actions and accept valid ones; (5) an "
    "opponent/AI when requested; (6) visible status such as turn, score, check, win/lose/draw, or progress; "
    "(7) behavior hooks that expose meaningful game actions wired to the same gameState. Keep controls "
    "responsive and the action readable.";
constexpr std::string_view kStatefulInvitation =
    " STATEFUL CONTRACT INVITATION - If this artifact has state-changing actions "
    "(add/edit/delete/submit/score/move), ALSO expose window.__sivoContract, window.__sivoActions, and "
    "window.__sivoState so it can be deep-verified. Omit this for static docs/pages or pure visuals. "
    "Omitting "
    "__sivoContract is allowed, but a false or empty declared claim fails: declare only claims you truly "
    "implement. Actions must drive the SAME real UI state/render path, not a parallel fake. Tiny CRUD/list "
    "template: "
    "window.__sivoContract={archetype:'crud',state:{items:'items',count:'count'},actions:{add:'add(title)',"
    "delete:'delete(id)'},claims:['crud.add.count_plus_one','crud.delete.removes_item']}; "
    "window.__sivoActions={add:(title)=>addTodo(title),delete:(id)=>deleteTodo(id)}; "
    "window.__sivoState=()=>({count:items.length,items}).";
constexpr std::string_view kPlainWeb =
    " PLAIN WEB INTERACTION - wire visible controls directly to real DOM/browser effects such as alerts, "
    "navigation, form feedback, toggles, modals, or content changes. Do not add game-style "
    "__sivoState/__sivoActions hooks unless this plain page genuinely has a meaningful state contract to "
    "expose.";
constexpr std::string_view kJsRuntime =
    " JS RUNTIME RULES - keep browser JavaScript boring and safe: initialize DOM-dependent code after the "
    "elements exist (put scripts at the end of body or use DOMContentLoaded/load); every "
    "getElementById/querySelector result that may be absent must be checked before using "
    ".classList/.style/.innerHTML/.textContent/.appendChild/.scrollIntoView; before calling "
    "canvas.getContext/toDataURL or setting canvas.width/height, confirm the value is an HTMLCanvasElement; "
    "do not rely on implicit id globals; do not redeclare top-level const/let names across repair steps; "
    "define functions before assigning them to event handlers; and keep selectors/id names exactly matched "
    "to real elements in the HTML.";

constexpr std::string_view kReviewerSystem =
    "You are a DEMANDING reviewer judging whether a built file truly satisfies a request. Reply ONLY JSON: "
    "{\"ok\":true|false,\"missing\":[\"...\"]}. List concrete, important things that are missing, thin, or "
    "broken versus the request. Be strict about RICHNESS and THEME: if the scene is sparse or empty (e.g. a "
    "single shape when the theme implies a whole environment/galaxy/city), or it does not visually deliver "
    "the stated theme, or it lacks the requested interactivity/animation, that counts as missing. Only set "
    "ok=true when it is genuinely rich and on-theme.";
constexpr std::string_view kWalkRepairSystem =
    "You improve one HTML artifact after a real browser walkthrough. Return ONLY the complete, current "
    "contents of {} - no fences, no commentary. Keep every working feature, asset reference, and behavior "
    "contract hook. Reason internally about each failing control's user intent, then BUILD the missing "
    "section, handler, modal, form response, page state, or navigation target so the artifact feels "
    "complete. Do not add stubs or fake buttons. ";
constexpr std::string_view kWalkRepairAsk =
    "For every dead or incomplete control, infer what the user expected and build that real target/behavior "
    "into the artifact. Examples: nav items should scroll to real sections; CTA buttons should open a real "
    "modal or move to a real section; forms should validate and show confirmation; toggles/accordions/menus "
    "should visibly change state. Return the COMPLETE updated file.";
constexpr int64_t kPageTokenLimit = 32000;

void file_change(WebRepairPorts& ports, const fs::path& path, std::string_view before,
                 std::string_view after) {
  emit_page_change(ports, path, before, after);
}

// The system text of a whole-file pass over the page.
// `blocks`: the build's own rule blocks; empty: those of a game or a plain page.
std::string whole_file_system(std::string_view file_name, bool is_game, std::string_view blocks = {}) {
  return "You build " + std::string(kKind) +
         " incrementally. Return ONLY the complete, current contents of " + std::string(file_name) +
         " - no fences, no commentary. Keep all working features. " + std::string(kExtraMile) +
         (blocks.empty() ? page_rule_blocks(is_game) : std::string(blocks));
}

std::optional<json> parse_object_loosely(std::string_view reply) {
  const std::string_view t = text::trim(reply);
  auto parsed = parse_json(t);
  if (!parsed || !parsed->is_object()) {
    const size_t a = t.find('{'), b = t.rfind('}');
    if (a == std::string_view::npos || b == std::string_view::npos || a >= b) return std::nullopt;
    parsed = parse_json(t.substr(a, b - a + 1));
  }
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::string_view extra_mile_block() { return kExtraMile; }
std::string_view page_kind_description() { return kKind; }

std::string page_contract_blocks(bool is_game) {
  return is_game ? std::string(kGameRequirements) + std::string(kStatefulInvitation) : std::string(kPlainWeb);
}

std::string page_rule_blocks(bool is_game) { return page_contract_blocks(is_game) + std::string(kJsRuntime); }

std::string_view game_requirements_block() { return kGameRequirements; }
std::string_view stateful_contract_invitation() { return kStatefulInvitation; }
std::string_view plain_web_interaction_block() { return kPlainWeb; }
std::string_view js_runtime_block() { return kJsRuntime; }

void emit_page_change(WebRepairPorts& ports, const fs::path& path, std::string_view before,
                      std::string_view after) {
  if (after.empty()) return;
  ports.emit(kernel::file_change_event(path.string(), before, after));
}

std::string extract_page_from_reply(std::string_view reply) {
  // A reply that writes the page through a write_file call carries it as the call's content, its
  // line breaks and quotes escaped: the call is unwrapped before the page is looked for.
  std::string unwrapped;
  if (contains(reply, "<tool_call>")) {
    unwrapped = file_body_from_reply(reply, "index.html");
    if (!text::trim(unwrapped).empty()) reply = unwrapped;
  }
  std::string_view body = text::trim(reply);
  if (const size_t fence = body.find("```"); fence != std::string_view::npos) {
    const size_t nl = body.find('\n', fence);
    const size_t close = nl == std::string_view::npos ? nl : body.find("```", nl + 1);
    if (close != std::string_view::npos) body = body.substr(nl + 1, close - nl - 1);
  }
  const std::string lower = text::ascii_lower(body);
  size_t start = lower.find("<!doctype");
  if (start == std::string::npos) start = lower.find("<html");
  const size_t end = lower.rfind("</html>");
  if (start != std::string::npos && end != std::string::npos && end > start)
    return std::string(body.substr(start, end + 7 - start));
  return std::string(body);
}

std::optional<std::string> whole_file_candidate_refusal(std::string_view candidate, bool html_target) {
  if (text::trim(candidate).size() < 2) return "the reply held no file";
  if (contains(candidate, "<tool_call>")) return "the reply was tool-call text";
  if (html_target && html_looks_truncated(candidate)) return "the page was cut off before its closing tags";
  return std::nullopt;
}

std::vector<std::string> review_gaps(std::string_view reply) {
  std::vector<std::string> gaps;
  const auto review = parse_object_loosely(reply);
  if (!review) return gaps;
  const auto ok = review->find("ok");
  if (ok == review->end() || !ok->is_boolean() || ok->get<bool>()) return gaps;
  const auto missing = review->find("missing");
  if (missing == review->end() || !missing->is_array()) return gaps;
  for (const auto& item : *missing) {
    if (!item.is_string()) continue;
    gaps.push_back(item.get<std::string>());
    if (gaps.size() == 5) break;
  }
  return gaps;
}

std::string walkthrough_issue_text(std::string_view issue_lines, const std::optional<std::string>& visual) {
  std::string out(text::trim(issue_lines));
  if (out.empty()) out = "No visible interactive controls were found.";
  if (visual && !text::trim(*visual).empty())
    out +=
        "\n\nVisual judgement after the walkthrough:\n" + providers::truncate_feedback_middle(*visual, 4000);
  return out;
}

uint32_t walkthrough_rounds(bool realtime_3d) { return realtime_3d ? 2 : 1; }

std::chrono::milliseconds walkthrough_repair_limit(const Env& env) {
  return env::seconds(env, "SIVO_WALKTHROUGH_REPAIR_TIMEOUT_SECS");
}

RecoveryNote format_transition_note(std::string_view detail, uint32_t attempts_made,
                                    uint32_t attempts_allowed) {
  std::string words = single_spaced(detail);
  if (text::utf8_prefix_chars(words, 180).size() < words.size())
    words = text::utf8_prefix_chars(words, 180) + "...";
  const bool retry = attempts_made < attempts_allowed;
  return {std::string("Timeout -> ") + (retry ? "RetrySame" : "HonestPartial") + ": " + words,
          retry ? RecoveryAction::RetrySame : RecoveryAction::HonestPartial};
}

asio::awaitable<void> run_request_self_check(WebRepairPorts& ports, const WalkthroughGateInput& input,
                                             std::string& current) {
  if (text::trim(current).empty() || cancelled(ports)) co_return;
  const std::string file_name = input.target.filename().string();
  thinking(ports, "Checking the result back against what was asked...");
  json review_body = repair_request(input.model, std::string(kReviewerSystem),
                                    "Request:\n" + input.task + "\n\nThe built " + file_name + ":\n\n" +
                                        current + "\n\nReturn the JSON review.",
                                    0.2, 400);
  auto review_call = ports.call_model(std::move(review_body));
  auto review = co_await std::move(review_call);
  const std::vector<std::string> gaps =
      review ? review_gaps(model_reply_text(*review)) : std::vector<std::string>{};
  if (gaps.empty() || cancelled(ports)) co_return;
  thinking(ports, fmt::format("Patching {} gap(s) it found...", gaps.size()));
  json patch_body =
      repair_request(input.model, whole_file_system(file_name, input.is_game, input.walk_repair_blocks),
                     "Task: " + input.task + input.asset_manifest + "\n\nCurrent " + file_name +
                         " (keep all of it working):\n\n" + current +
                         "\n\nFix/complete these items versus the request, without breaking anything: " +
                         joined(gaps, "; ") + "\n\nReturn the COMPLETE updated file.",
                     0.3, kPageTokenLimit);
  auto patch_call = ports.call_model(std::move(patch_body));
  auto patch = co_await std::move(patch_call);
  if (!patch || cancelled(ports)) co_return;
  std::string candidate = extract_page_from_reply(model_reply_text(*patch));
  if (whole_file_candidate_refusal(candidate, input.html_target)) co_return;
  if (!candidate.ends_with('\n')) candidate += '\n';
  (void)write_text(input.target, candidate);
  // A file that is not a page is not browser-checked: the patch stands as written.
  if (!input.html_target) {
    file_change(ports, input.target, current, candidate);
    current = std::move(candidate);
    co_return;
  }
  auto patch_render = ports.render(input.target, input.realtime_3d, false);
  const CheckResult rendered = co_await std::move(patch_render);
  if (rendered.passed()) {
    file_change(ports, input.target, current, candidate);
    current = std::move(candidate);
  } else {
    // A patch that no longer renders (or could not be judged) is not kept.
    (void)write_text(input.target, current);
  }
}

asio::awaitable<void> run_contract_pre_repair(WebRepairPorts& ports, const WalkthroughGateInput& input,
                                              std::string& current) {
  if (!input.html_target || !ports.has_behavior() || !has_behavior_contract_hooks(current) || cancelled(ports))
    co_return;
  auto checking = ports.behavior(input.target, input.is_game);
  const CheckResult checked = co_await std::move(checking);
  if (!checked.failed() || cancelled(ports)) co_return;
  const verify::NormalizedArtifact fixed = verify::normalize_web_artifact(current, checked.detail);
  if (!fixed.changed) co_return;
  thinking(ports,
           "Trying deterministic behavior-contract repair before walkthrough: " + joined(fixed.notes, ", "));
  (void)write_text(input.target, fixed.text);
  auto drawing = ports.render(input.target, input.realtime_3d, false);
  const CheckResult rendered = co_await std::move(drawing);
  if (rendered.passed()) {
    file_change(ports, input.target, current, fixed.text);
    current = fixed.text;
    thinking(ports, "✓ deterministic behavior-contract repair applied");
  } else {
    (void)write_text(input.target, current);
  }
}

asio::awaitable<WalkthroughGateOutcome> run_walkthrough_repair_rounds(WebRepairPorts& ports,
                                                                      const WalkthroughGateInput& input,
                                                                      std::string& current) {
  WalkthroughGateOutcome out;
  if (!ports.has_walk()) co_return out;
  const std::string file_name = input.target.filename().string();
  const uint32_t rounds = walkthrough_rounds(input.realtime_3d);
  std::string open_issues;  // the issue lines of the last walk that found any
  bool unconfirmed_repair = false;
  // Every round walks; a round that found issues repairs. A repair in the last round is confirmed
  // by one more walk, so the build never claims controls work that nobody tried.
  for (uint32_t round = 1; round <= rounds + 1; ++round) {
    if (cancelled(ports)) co_return out;
    const bool confirming = round > rounds;
    if (confirming && !unconfirmed_repair) break;
    if (const auto elapsed = ports.clock->steady_now() - input.started; elapsed > input.budget) {
      if (!text::trim(input.latest_usable).empty()) {
        (void)write_text(input.target, input.latest_usable);
        current = input.latest_usable;
        if (input.touched_files && std::find(input.touched_files->begin(), input.touched_files->end(),
                                             input.target.string()) == input.touched_files->end())
          input.touched_files->push_back(input.target.string());
      }
      out.stopped = fmt::format(
          "incremental build reached its internal budget after {} seconds during walkthrough; preserved the "
          "latest non-empty artifact for review",
          std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
      co_return out;
    }
    thinking(ports, confirming ? std::string("Walking the repaired UI like a user once more...")
                               : fmt::format("Walking the UI like a user (round {})...", round));
    auto walk = ports.walk(input.target);
    const WalkResult walked = co_await std::move(walk);
    if (cancelled(ports)) co_return out;
    if (walked.check.outcome == CheckResult::Outcome::not_judged) {
      thinking(ports, "Agentic UI walkthrough was unavailable; keeping the fast verification gate.");
      out.note = "The UI walkthrough was not judged: " + walked.check.detail;
      co_return out;
    }
    out.walked = true;
    if (walked.check.passed() || walked.issues == 0) {
      thinking(ports,
               fmt::format("✓ agentic UI walkthrough passed ({} control(s) exercised)", walked.findings));
      out.controls_work = true;
      out.note.clear();
      co_return out;
    }
    open_issues = walked.check.detail;
    unconfirmed_repair = false;
    if (confirming) break;

    std::optional<std::string> visual;
    if (walked.screenshot && ports.has_review_screenshot()) {
      auto review = ports.review_screenshot(*walked.screenshot, input.task);
      visual = co_await std::move(review);
    }
    const std::string issue_text = walkthrough_issue_text(walked.check.detail, visual);
    thinking(ports, fmt::format("Agentic walkthrough found {} control/intent issue(s); building the missing "
                                "behavior...",
                                walked.issues));
    json repair_body = repair_request(
        input.model,
        fmt::format(fmt::runtime(kWalkRepairSystem), file_name) + std::string(kExtraMile) +
            (input.walk_repair_blocks.empty() ? page_rule_blocks(input.is_game) : input.walk_repair_blocks),
        "Task: " + input.task + input.asset_manifest + "\n\nCurrent " + file_name + ":\n\n" + current +
            "\n\nA headless browser used the page like a real user and found these issues:\n" + issue_text +
            "\n\n" + std::string(kWalkRepairAsk),
        0.35, kPageTokenLimit);
    // A repair call that hangs is dropped at its limit; a round is left for another walk.
    auto repair_call = page_io::finish_within<Result<json>>(
        [&ports, body = std::move(repair_body)] { return ports.call_model(body); }, input.repair_limit);
    auto answered = co_await std::move(repair_call);
    if (cancelled(ports)) co_return out;
    if (!answered) {
      const RecoveryNote recovery = format_transition_note(
          "agentic walkthrough repair model call did not return (hung connection)", round, 2);
      thinking(ports, "Agentic walkthrough repair timed out; " + recovery.note);
      if (recovery.action == RecoveryAction::RetrySame) continue;
      break;
    }
    Result<json> reply = std::move(*answered);
    if (!reply) {
      thinking(ports, "Agentic walkthrough repair model call failed: " +
                          text::utf8_prefix_chars(reply.error().message, 120));
      break;
    }
    std::string candidate = extract_page_from_reply(model_reply_text(*reply));
    if (whole_file_candidate_refusal(candidate)) {
      thinking(
          ports,
          "Agentic walkthrough repair returned incomplete content; leaving the prior artifact for the final "
          "gate.");
      break;
    }
    if (!candidate.ends_with('\n')) candidate += '\n';
    const std::string backup = current;
    file_change(ports, input.target, backup, candidate);
    (void)write_text(input.target, candidate);
    // The repair passes what every writer of the page passes before its render.
    candidate = apply_verified_2d_primitives(ports, input.target, std::move(candidate), input.verified_2d);
    auto repair_render = ports.render(input.target, input.realtime_3d, false);
    const CheckResult rendered = co_await std::move(repair_render);
    if (!rendered.passed()) {
      (void)write_text(input.target, backup);
      file_change(ports, input.target, candidate, backup);
      thinking(ports, fmt::format("⤺ agentic walkthrough repair broke render ({}) - reverted",
                                  text::utf8_prefix_chars(rendered.detail, 100)));
      break;
    }
    current = std::move(candidate);
    // A repair that renders must still behave; one more targeted repair when it does not.
    if (ports.has_behavior() && !cancelled(ports)) {
      auto checking = ports.behavior(input.target, false);
      const CheckResult behaved = co_await std::move(checking);
      if (behaved.failed() && !cancelled(ports)) {
        thinking(ports, "Agentic walkthrough repair still has behavior issue: " +
                            text::utf8_prefix_chars(behaved.detail, 100));
        WebRepairJob job{.model = input.model,
                         .task = input.task,
                         .path = input.target,
                         .content = current,
                         .failure = behaved.detail,
                         .expect_canvas = input.realtime_3d,
                         .repairs = &out.repairs};
        auto repairing = repair_web_artifact(ports, std::move(job));
        if (auto repaired = co_await std::move(repairing)) current = std::move(*repaired);
      }
    }
    out.repairs.push_back(
        fmt::format("walkthrough repair of {} control(s) (round {})", walked.issues, round));
    unconfirmed_repair = true;
  }
  out.controls_work = false;
  out.note = "Controls that do not work yet:\n" + std::string(text::trim(open_issues));
  co_return out;
}

}  // namespace sivo::operator_::builder

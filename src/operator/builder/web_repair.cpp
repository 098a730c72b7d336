#include "operator/builder/web_repair.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "core/env.h"
#include "core/env_table.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "core/whole_file.h"
#include "operator/builder/browser_verifier.h"
#include "operator/builder/build_prompt_pieces.h"
#include "operator/builder/contract_hooks.h"
#include "operator/builder/verified_2d_pass.h"
#include "operator/builder/vision_review.h"
#include "operator/builder/walkthrough_gates.h"
#include "operator/verify/deterministic_2d.h"
#include "operator/verify/failure_kinds.h"
#include "operator/verify/region_edit.h"
#include "operator/verify/script_syntax.h"
#include "operator/verify/three_repairs.h"
#include "operator/verify/verified_2d.h"
#include "operator/verify/web_normalize.h"
#include "providers/msg_sanitize.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;
using verify::FailureRegion;

std::optional<std::string> first_inline_script_syntax_error(std::string_view page) {
  if (auto failure = verify::first_inline_script_parse_failure(page)) return "SyntaxError: " + *failure;
  return std::nullopt;
}

namespace {

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text::contains(hay, n)) return true;
  return false;
}

std::string first_chars(std::string_view s, size_t n) { return text::utf8_prefix_chars(s, n); }

bool write_text(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out.flush());
}

void thinking(WebRepairPorts& ports, std::string label, bool panel = false) {
  json event = {{"type", "op_thinking"}, {"label", std::move(label)}};
  if (panel) event["audience"] = "panel";
  ports.emit(std::move(event));
}

void touch(std::vector<std::string>* touched, const fs::path& path) {
  if (!touched) return;
  if (std::find(touched->begin(), touched->end(), path.string()) == touched->end())
    touched->push_back(path.string());
}

void note_repair(const WebRepairJob& job, std::string what) {
  if (job.repairs) job.repairs->push_back(std::move(what));
}

bool cancelled(const WebRepairPorts& ports) { return ports.cancel && ports.cancel->is_cancelled(); }

// A check that records its own time for the loop's benchmark.
template <typename F>
asio::awaitable<CheckResult> timed(WebRepairPorts& ports, F check) {
  const auto t0 = ports.clock->steady_now();
  CheckResult r = co_await check();
  if (ports.check_time) *ports.check_time += ports.clock->steady_now() - t0;
  co_return r;
}

asio::awaitable<CheckResult> render(WebRepairPorts& ports, const fs::path& path, bool expect_canvas,
                                    bool request_gate) {
  if (!ports.has_render()) co_return CheckResult::unjudged("no render check is installed");
  co_return co_await timed(ports, [&] { return ports.render(path, expect_canvas, request_gate); });
}

asio::awaitable<CheckResult> gameplay(WebRepairPorts& ports, const fs::path& path) {
  if (!ports.has_gameplay()) co_return CheckResult::unjudged("no gameplay verifier is installed");
  co_return co_await timed(ports, [&] { return ports.gameplay(path); });
}

// The syntax guard: refuses a candidate whose inline script does not parse, unless that script
// did not parse in the starting text either (the guard judges the repair, not the page's old
// faults).
bool reject_unparseable_candidate(WebRepairPorts& ports, std::string_view start, std::string_view candidate,
                                  std::string_view label, std::optional<std::string>* rejection) {
  const auto err = first_inline_script_syntax_error(candidate);
  if (!err) return false;
  const auto new_scripts = verify::collect_inline_scripts(candidate);
  const auto old_scripts = verify::collect_inline_scripts(start);
  bool broke_a_parsing_script = false;
  for (size_t i = 0; i < new_scripts.size(); ++i) {
    if (verify::script_parses_cleanly(new_scripts[i].body, new_scripts[i].module)) continue;
    const bool parsed_before =
        i < old_scripts.size() && verify::script_parses_cleanly(old_scripts[i].body, old_scripts[i].module);
    if (parsed_before || i >= old_scripts.size()) broke_a_parsing_script = true;
  }
  if (!broke_a_parsing_script) return false;
  if (rejection) *rejection = *err;
  thinking(ports,
           fmt::format("Rejected {} before write because the spliced HTML JavaScript does not parse: {}",
                       label, first_chars(*err, 160)),
           true);
  return true;
}

std::string verification_label(const WebRepairJob& job) {
  return job.is_game && job.check_gameplay ? "gameplay" : "behavior";
}

int64_t region_tokens(const FailureRegion& region) {
  return std::clamp<int64_t>(static_cast<int64_t>(region.text.size() / 3), 1200, 8000);
}

constexpr std::string_view kRegionSystem =
    "You repair one localized runtime/behavior defect in an existing HTML artifact. Return ONLY the "
    "replacement for the selected region, not the whole file. Preferred shape is strict JSON with "
    "line_start, line_end, and replacement. If JSON is impossible, return exactly one Claude-style "
    "SEARCH/REPLACE block whose SEARCH text appears once inside the selected region. First identify the "
    "concrete cause of the browser error from the provided artifact. Then make the smallest change that "
    "fixes that cause. Do not rewrite unrelated structure. Make the smallest change that fixes this exact "
    "verifier failure and keep everything outside the selected region identical. Read-only symbol "
    "definitions may be provided for context. No markdown around JSON, no commentary, no tool calls, and no "
    "placeholder text.";

constexpr std::string_view kHookWiringSystem =
    "You repair one localized behavior/runtime defect in an existing HTML/JS artifact. Return ONLY the "
    "replacement for the selected region, not the whole file. Preferred shape is strict JSON with "
    "line_start, "
    "line_end, and replacement. If JSON is impossible, return exactly one Claude-style SEARCH/REPLACE block "
    "whose SEARCH text appears once inside the selected region. First identify the concrete cause of the "
    "browser error from the provided artifact. Then make the smallest change that fixes that cause. Do not "
    "rewrite unrelated structure. Make the smallest change that fixes this exact hook/state problem and keep "
    "everything outside the selected region identical. No markdown around JSON, no commentary, no tool "
    "calls, and no placeholder text.";

struct Outcome {
  std::optional<std::string> render_failure, verification_failure, apply_failure, content;
  size_t index = 0;
  std::pair<int, size_t> rank() const {
    if (verification_failure) return {1, verification_failure->size()};
    if (render_failure) return {2, render_failure->size()};
    if (apply_failure) return {3, apply_failure->size()};
    return {0, 0};
  }
};

const Outcome* pick_best(const std::vector<Outcome>& outcomes, size_t limit) {
  const Outcome* best = nullptr;
  for (size_t i = 0; i < std::min(limit, outcomes.size()); ++i)
    if (!best || outcomes[i].rank() < best->rank()) best = &outcomes[i];
  return best;
}

struct TargetedState {
  std::string working;
  std::string failure;
};

// The region stage: the accepted text, nothing (all attempts spent), or a syntax rejection that
// ends the whole driver (`stop`).
asio::awaitable<std::optional<std::string>> targeted_region_repair(WebRepairPorts& ports,
                                                                   const WebRepairJob& job, TargetedState& st,
                                                                   bool& stop) {
  verify::FailureSignatureTracker tracker;
  const std::string label = verification_label(job);
  for (uint32_t k = 1; k <= 3; ++k) {
    if (cancelled(ports)) co_return std::nullopt;
    const auto [focus, count] = tracker.track(st.failure).value_or(std::pair{std::string(), uint8_t{1}});
    if (count >= 2)
      thinking(ports,
               fmt::format("Same targeted repair signature repeated ({}). Escalating the region rewrite "
                           "instead of stopping.",
                           first_chars(focus, 160)));
    const std::string escalation = verify::escalation_note("targeted repair", count);
    FailureRegion region =
        verify::select_targeted_repair_region(st.working, job.path.string(), st.failure, k);
    const std::string context = verify::collect_region_symbol_context(st.working, region, st.failure);
    const std::string hint_block = known_fix_hint_block(st.failure);
    if (auto hint = known_fix_hint(st.failure))
      thinking(ports, "Dynamic JS repair memory matched: " + *hint, true);
    thinking(
        ports,
        fmt::format("Trying targeted minimal-change repair (attempt {}/3, likely fix area {} lines {}-{})...",
                    k, region.label, region.start_line, region.end_line));
    const std::string lower = text::ascii_lower(st.failure);
    const size_t m =
        verify::is_gameplay_failure_message(st.failure) || is_contract_missing_failure(st.failure) ? 3
        : contains_any(lower, {"render", "javascript", "js error", "typeerror", "referenceerror", "shader"})
            ? 2
            : 1;
    std::vector<Outcome> outcomes;
    for (size_t c = 1; c <= m; ++c) {
      if (cancelled(ports)) co_return std::nullopt;
      thinking(ports, fmt::format("Sampling region repair candidate {}/{} for attempt {}...", c, m, k));
      const std::string instruction =
          m > 1 ? fmt::format(
                      "This is candidate {} of {}. Produce a distinct, minimal repair that satisfies the "
                      "verifier transitions; do not merely rephrase the same broken logic.",
                      c, m)
                : std::string("Produce the minimal repair that satisfies the verifier transitions.");
      static constexpr double kTemps[2][3] = {{0.15, 0.28, 0.4}, {0.15, 0.35, 0.5}};
      const double temperature = kTemps[k == 1 ? 0 : 1][c - 1];
      std::string user =
          "Task:\n" + job.task + "\n\n" + hint_block + escalation + "Target path: " + job.path.string() +
          "\n" +
          fmt::format("Likely fix area: {} lines {}-{}", region.label, region.start_line, region.end_line) +
          "\n\nConcrete verifier failure:\n" + st.failure + "\n\n";
      if (job.is_game && job.check_gameplay)
        user +=
            "This failure came from a real gameplay drive. Fix ONLY what is needed in this region to clear "
            "the "
            "exact runtime/playability failure and keep the rest of the game intact.\n\n";
      user += "Expected transition(s) that must become true:\n" +
              gameplay_failure_hints(st.failure) +
              "\n\nDeterministic repair directive for this failure class:\n" +
              runtime_failure_directives(st.failure) +
              "\n\nRead-only referenced symbol definitions/context:\n" + context +
              "\n\nCandidate instruction:\n" + instruction +
              "\n\nCurrent selected editable region (this is the exact text you are replacing):\n\n" +
              region.text + "\n\n" + verify::format_region_repair_instructions(region) +
              "\n\nReplace ONLY this selected region. Do not return a complete HTML document.";
      Outcome outcome{.index = c};
      auto reply = co_await ports.call_model(repair_request(
          job.model, std::string(kRegionSystem), std::move(user), temperature, region_tokens(region)));
      if (!reply) {
        outcome.apply_failure = "model call failed: " + reply.error().message;
        outcomes.push_back(std::move(outcome));
        continue;
      }
      auto edit = verify::apply_search_replace_edit(model_reply_text(*reply), region);
      if (auto* err = std::get_if<std::string>(&edit)) {
        thinking(ports, fmt::format("Rejected localized repair candidate {}/{} before apply: {}", c, m,
                                    first_chars(*err, 140)));
        outcome.apply_failure = "could not parse localized repair output: " + *err;
        outcomes.push_back(std::move(outcome));
        continue;
      }
      auto spliced =
          verify::validate_repair_region(st.working, region, std::get<verify::RegionEdit>(edit).replacement);
      if (auto* err = std::get_if<verify::RegionEditFailure>(&spliced)) {
        thinking(ports, fmt::format("Localized region replacement candidate {}/{} could not be applied: {}",
                                    c, m, first_chars(err->message, 140)));
        outcome.apply_failure = "localized region replacement could not be applied: " + err->message;
        outcomes.push_back(std::move(outcome));
        continue;
      }
      std::string candidate = std::get<std::string>(std::move(spliced));
      thinking(
          ports,
          fmt::format("Applying localized region replacement (attempt {}, candidate {}/{}, lines {}-{})...",
                      k, c, m, region.start_line, region.end_line));
      candidate = verify::post_splice_cleanup(candidate).text;
      // A candidate that does not parse is refused before it reaches the disk; the page pass that
      // follows writes the page itself, so what it makes is checked again and the working text put
      // back when it is refused.
      if (reject_unparseable_candidate(ports, job.content, candidate,
                                       fmt::format("localized region replacement candidate {}/{}", c, m),
                                       job.syntax_rejection)) {
        stop = true;
        co_return std::nullopt;
      }
      if (!write_text(job.path, candidate)) {
        outcome.apply_failure = "could not write targeted repair candidate to disk";
        outcomes.push_back(std::move(outcome));
        continue;
      }
      candidate = apply_verified_2d_primitives(ports, job.path, std::move(candidate), job.verified_2d);
      if (reject_unparseable_candidate(
              ports, job.content, candidate,
              fmt::format("normalized localized region replacement candidate {}/{}", c, m),
              job.syntax_rejection)) {
        (void)write_text(job.path, st.working);
        stop = true;
        co_return std::nullopt;
      }
      const CheckResult verified = co_await verify_repair_candidate(ports, job.path, job.expect_canvas,
                                                                    job.is_game, job.check_gameplay);
      if (verified.passed()) {
        touch(job.touched_files, job.path);
        emit_page_change(ports, job.path, st.working, candidate);
        thinking(ports, fmt::format("✓ best-of-{} region repair kept candidate {} (attempt {})", m, c, k));
        note_repair(job,
                    fmt::format("region repair of {} lines {}-{} (SEARCH/REPLACE or region JSON, attempt {}, "
                                "candidate {}/{})",
                                region.label, region.start_line, region.end_line, k, c, m));
        co_return candidate;
      }
      (void)write_text(job.path, st.working);
      if (verified.outcome == CheckResult::Outcome::not_judged) {
        // Nothing can be verified now: stop rather than guess.
        thinking(ports, "Region repair stopped: the checks could not run (" +
                            first_chars(verified.detail, 90) + ")");
        stop = true;
        co_return std::nullopt;
      }
      const std::string f = verified.detail;
      constexpr std::string_view kRenderPrefix = "render verification failed: ";
      if (f.starts_with(kRenderPrefix)) {
        outcome.render_failure = f.substr(kRenderPrefix.size());
        outcome.content = candidate;
        thinking(ports, fmt::format("Candidate {}/{} broke render: {}", c, m,
                                    first_chars(*outcome.render_failure, 90)));
      } else {
        outcome.verification_failure = f;
        outcome.content = candidate;
        thinking(ports, fmt::format("Candidate {}/{} still failed {}: {}", c, m, label, first_chars(f, 90)));
      }
      outcomes.push_back(std::move(outcome));
    }
    if (const Outcome* best = pick_best(outcomes, m); best && !best->render_failure && best->content) {
      st.working = *best->content;
      (void)write_text(job.path, st.working);
      thinking(ports,
               fmt::format("No region candidate passed; continuing from best render-clean candidate {} for "
                           "the next repair round.",
                           best->index));
    }
    const Outcome* best = pick_best(outcomes, outcomes.size());
    if (!best)
      st.failure = "no region repair candidates were produced";
    else if (best->verification_failure)
      st.failure = fmt::format("candidate {} rendered, but {} still failed: {}", best->index, label,
                               *best->verification_failure);
    else if (best->render_failure)
      st.failure =
          fmt::format("candidate {} broke render verification: {}", best->index, *best->render_failure);
    else if (best->apply_failure)
      st.failure = fmt::format("candidate {} could not be applied: {}", best->index, *best->apply_failure);
  }
  (void)write_text(job.path, job.content);
  co_return std::nullopt;
}

// The contract-insertion stage: the page's missing state and actions hooks written by the model
// as one block in front of its last </script>, up to three tries; each candidate is verified and
// the starting text is put back when it fails. Nothing when no try was kept; `stop` when the
// syntax guard refused a candidate (that ends the whole driver).
asio::awaitable<std::optional<std::string>> contract_insertion_repair(WebRepairPorts& ports,
                                                                      const WebRepairJob& job,
                                                                      TargetedState& st, bool& stop) {
  const std::string label = verification_label(job);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (cancelled(ports)) co_return std::nullopt;
    const auto anchor = verify::select_contract_insertion_anchor(st.working, job.path.string(), st.failure);
    if (!anchor) co_return std::nullopt;
    thinking(ports, fmt::format("Trying behavior-contract insertion repair (attempt {}/3, before line {})...",
                                attempt, anchor->line));
    const std::string user = fmt::format(
        "Task:\n{}\n\nTarget path: {}\nInsertion anchor: immediately before the final </script> at line "
        "{}\n\nConcrete verification failure:\n{}\n\nNearby existing code around the insertion "
        "point:\n\n{}\n\nInsert a behavior contract wired to the existing live variables/functions in this "
        "file:\n- window.__sivoState must return a serializable live state object.\n- window.__sivoActions "
        "must expose real callable actions for THIS artifact.\n- {}\n- Do not invent a separate fake state; "
        "call or update the existing state/actions/entities already present.\n\nReturn "
        "exactly:\n{{\"insertion\":\"<contract block only>\"}}",
        job.task, job.path.string(), anchor->line, st.failure, anchor->context,
        self_test_hooks_instruction(job.task, job.is_game));
    auto calling = ports.call_model(repair_request(
        job.model,
        "You add a missing behavior contract to an existing HTML/JS artifact. Return ONLY JSON with one "
        "string field named insertion. The insertion must be only the JavaScript contract block to place "
        "before the selected </script>. Do not rewrite existing code. Do not include markdown or "
        "explanations.",
        user, attempt == 1 ? 0.15 : 0.25, 2200));
    auto reply = co_await std::move(calling);
    if (!reply) {
      st.failure = "model call failed during contract insertion: " + reply.error().message;
      continue;
    }
    auto parsed = verify::parse_contract_insertion(model_reply_text(*reply));
    if (auto* err = std::get_if<std::string>(&parsed)) {
      st.failure = "Could not parse contract insertion JSON: " + *err;
      continue;
    }
    auto applied = verify::apply_contract_insertion(st.working, *anchor,
                                                    std::get<verify::ContractInsertion>(parsed).insertion);
    if (auto* err = std::get_if<verify::RegionEditFailure>(&applied)) {
      st.failure = "The selected insertion anchor could not be used: " + err->message;
      continue;
    }
    const std::string candidate = std::get<std::string>(std::move(applied));
    if (reject_unparseable_candidate(ports, job.content, candidate,
                                     "behavior-contract insertion repair candidate", job.syntax_rejection)) {
      stop = true;
      co_return std::nullopt;
    }
    if (!write_text(job.path, candidate)) {
      st.failure = "Could not write contract-insertion candidate to disk";
      continue;
    }
    emit_page_change(ports, job.path, st.working, candidate);
    const CheckResult verified =
        co_await verify_repair_candidate(ports, job.path, job.expect_canvas, job.is_game, job.check_gameplay);
    if (verified.passed()) {
      touch(job.touched_files, job.path);
      thinking(ports, fmt::format("✓ behavior-contract insertion verified (attempt {})", attempt));
      note_repair(job, "behavior-contract insertion");
      co_return candidate;
    }
    (void)write_text(job.path, job.content);
    if (verified.outcome == CheckResult::Outcome::not_judged) {
      // Nothing can be verified now: another insertion would be judged no better.
      thinking(ports, "Web repair stopped: the checks could not run (" + first_chars(verified.detail, 90) + ")");
      stop = true;
      co_return std::nullopt;
    }
    st.failure = fmt::format("The contract insertion did not pass {} verification and was reverted: {}",
                             label, verified.detail);
    thinking(ports, fmt::format("↺ contract insertion still failed {}: {}", label,
                                first_chars(verified.detail, 90)));
  }
  co_return std::nullopt;
}

// The hook-wiring stage: a page whose hooks exist but may not read the live state the failure
// names gets one model rewrite of its behaviour-contract region. Nothing when the stage does not
// apply or its candidate was not kept (the working text is then on disk again); a guard refusal
// only ends this stage.
asio::awaitable<std::optional<std::string>> hook_wiring_repair(WebRepairPorts& ports, const WebRepairJob& job,
                                                               const TargetedState& st, bool& stop) {
  if (cancelled(ports) || !has_behavior_contract_hooks(st.working) || !is_hook_wiring_failure(st.failure))
    co_return std::nullopt;
  const FailureRegion region = verify::locate_failure_region(
      st.working, job.path.string(),
      "behavior hooks are present but window.__sivoState may not reflect the live variables/actions that "
      "changed");
  if (region.label != "behavior-contract") co_return std::nullopt;
  const std::string context = verify::collect_region_symbol_context(st.working, region, st.failure);
  const std::string hint_block = known_fix_hint_block(st.failure);
  if (auto hint = known_fix_hint(st.failure))
    thinking(ports, "Dynamic JS repair memory matched: " + *hint, true);
  thinking(ports, fmt::format("Trying behavior-hook wiring repair before gameplay repair (lines {}-{})...",
                              region.start_line, region.end_line));
  const std::string user =
      "Task:\n" + job.task + "\n\n" + hint_block + "Target path: " + job.path.string() + "\n" +
      fmt::format("Likely fix area: {} lines {}-{}", region.label, region.start_line, region.end_line) +
      "\n\nVerifier failure:\n" + st.failure +
      "\n\nLikely issue:\nThe action/self-test may run, but window.__sivoState can be stale, too sparse, or "
      "detached from the variables/actions the page actually mutates. First repair the hooks so __sivoState "
      "reads the same live state that __sivoActions, __sivoSelfTest, and visible controls mutate. If the "
      "verifier/self-test reports missing state properties, ADD those properties to __sivoState and wire "
      "them to existing live variables such as counters, phase/status, score, health, positions, "
      "started/running flags, projectile arrays/counts, or other artifact-specific state already used by "
      "the app. Do not fake success with a separate detached object.\n\nRead-only referenced "
      "definitions/context:\n" +
      context + "\n\nCurrent selected behavior hook region (this is the exact text you are replacing):\n\n" +
      region.text + "\n\n" + verify::format_region_repair_instructions(region) +
      "\n\nReplace ONLY this selected region. Do not return a complete HTML document.";
  auto calling = ports.call_model(
      repair_request(job.model, std::string(kHookWiringSystem), user, 0.12, region_tokens(region)));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::nullopt;
  auto edit = verify::apply_search_replace_edit(model_reply_text(*reply), region);
  if (auto* err = std::get_if<std::string>(&edit)) {
    thinking(ports, "Rejected behavior-hook localized repair output before apply: " + first_chars(*err, 140));
    co_return std::nullopt;
  }
  auto spliced =
      verify::validate_repair_region(st.working, region, std::get<verify::RegionEdit>(edit).replacement);
  if (auto* err = std::get_if<verify::RegionEditFailure>(&spliced)) {
    thinking(ports, "Behavior-hook localized region replacement could not be applied: " +
                        first_chars(err->message, 140));
    co_return std::nullopt;
  }
  std::string candidate = std::get<std::string>(std::move(spliced));
  thinking(ports, fmt::format("Applying localized region replacement for behavior hooks (lines {}-{})...",
                              region.start_line, region.end_line));
  candidate = verify::post_splice_cleanup(candidate).text;
  if (reject_unparseable_candidate(ports, job.content, candidate,
                                   "behavior-hook localized region replacement candidate",
                                   job.syntax_rejection))
    co_return std::nullopt;
  if (!write_text(job.path, candidate)) co_return std::nullopt;
  candidate = apply_verified_2d_primitives(ports, job.path, std::move(candidate), job.verified_2d);
  if (reject_unparseable_candidate(ports, job.content, candidate,
                                   "normalized behavior-hook localized repair candidate",
                                   job.syntax_rejection)) {
    (void)write_text(job.path, st.working);
    co_return std::nullopt;
  }
  const CheckResult verified =
      co_await verify_repair_candidate(ports, job.path, job.expect_canvas, job.is_game, job.check_gameplay);
  if (verified.passed()) {
    touch(job.touched_files, job.path);
    emit_page_change(ports, job.path, st.working, candidate);
    thinking(ports, "✓ behavior-hook wiring repair verified");
    note_repair(
        job, fmt::format("behavior-hook wiring repair of lines {}-{}", region.start_line, region.end_line));
    co_return candidate;
  }
  (void)write_text(job.path, st.working);
  // A candidate whose checks could not run judges nothing: the driver stops.
  stop = verified.outcome == CheckResult::Outcome::not_judged;
  const std::string why = first_chars(verified.detail, 90);
  thinking(ports, stop ? "Web repair stopped: the checks could not run (" + why + ")"
                       : "↺ behavior-hook wiring repair still failed verification: " + why);
  co_return std::nullopt;
}

}  // namespace

std::string model_reply_text(const json& reply) {
  if (!reply.is_object()) return {};
  const json* content = nullptr;
  if (reply.contains("message") && reply["message"].is_object() && reply["message"].contains("content"))
    content = &reply["message"]["content"];
  else if (reply.contains("choices") && reply["choices"].is_array() && !reply["choices"].empty() &&
           reply["choices"][0].is_object() && reply["choices"][0].contains("message") &&
           reply["choices"][0]["message"].is_object() && reply["choices"][0]["message"].contains("content"))
    content = &reply["choices"][0]["message"]["content"];
  return content && content->is_string() ? content->get<std::string>() : std::string();
}

bool html_looks_truncated(std::string_view text_in) {
  const std::string lower = text::ascii_lower(text_in);
  return !text::contains(lower, "</html>") ||
         (text::contains(lower, "<script") && !text::contains(lower, "</script>"));
}

bool runtime_failure_lacks_location(std::string_view failure) {
  if (!is_js_runtime_error(failure) || verify::line_number_from_message(failure)) return false;
  const std::string lower = text::ascii_lower(failure);
  return !contains_any(lower, {" stack:", ".html:", "file://", "http://", "https://"});
}

bool is_contract_missing_failure(std::string_view failure) {
  const std::string lower = text::ascii_lower(failure);
  return text::contains(lower, "behavior contract missing") ||
         text::contains(lower, "behavior hooks unavailable") ||
         (text::contains(lower, "__sivostate") && text::contains(lower, "__sivoactions") &&
          text::contains(lower, "required"));
}

bool is_hook_wiring_failure(std::string_view failure) {
  const std::string lower = text::ascii_lower(failure);
  if (text::contains(lower, "ran, but window.__sivostate") &&
      contains_any(lower, {"no meaningful transition", "no meaningful change"}))
    return true;
  if (contains_any(lower,
                   {"window.__sivostate showed no meaningful transition",
                    "window.__sivostate showed no meaningful change", "did not change dom/state",
                    "dead control", "interactive element", "visible_control_no_effect", "control_unclickable",
                    "controls_no_effect", "self_test_failed", "contract_action_no_transition",
                    "declared-control-has-effect", "controls not wired to real input", "self-test failed",
                    "__sivoselftest", "missing state properties", "missing state property"}))
    return true;
  if (text::contains(lower, "__sivostate") && text::contains(lower, "missing")) return true;
  return text::contains(lower, "state") && text::contains(lower, "properties") &&
         text::contains(lower, "missing");
}

bool has_behavior_contract_hooks(std::string_view page) {
  return text::contains(page, "window.__sivoState") && text::contains(page, "window.__sivoActions");
}

json repair_request(const std::string& model, std::string system, std::string user, double temperature,
                    int64_t num_predict) {
  return {{"model", model},
          {"messages", json::array({{{"role", "system"}, {"content", std::move(system)}},
                                    {{"role", "user"}, {"content", std::move(user)}}})},
          {"stream", false},
          {"think", false},
          {"tools", json::array()},
          {"tool_choice", "none"},
          {"options", {{"temperature", temperature}, {"num_predict", num_predict}}}};
}

asio::awaitable<CheckResult> verify_repair_candidate(WebRepairPorts& ports, const fs::path& path,
                                                     bool expect_canvas, bool is_game, bool check_gameplay) {
  // Repair candidates skip the request-specifics gate: the exit gate judges the request.
  const CheckResult rendered = co_await render(ports, path, expect_canvas, false);
  if (rendered.failed()) co_return CheckResult::fail("render verification failed: " + rendered.detail);
  if (!rendered.passed()) co_return rendered;
  // A candidate must also do what the page is for: its controls, self-test and behaviour hooks
  // (game mode for a game).
  if (ports.has_behavior()) {
    auto checking = ports.behavior(path, is_game);
    const CheckResult behaved = co_await std::move(checking);
    if (behaved.failed()) co_return CheckResult::fail("behavior verification failed: " + behaved.detail);
    if (!behaved.passed()) co_return behaved;
  }
  if (is_game && check_gameplay) {
    const CheckResult played = co_await gameplay(ports, path);
    if (played.failed()) co_return CheckResult::fail("gameplay verification failed: " + played.detail);
    if (!played.passed()) co_return played;
  }
  co_return CheckResult::pass();
}

asio::awaitable<std::optional<std::string>> repair_web_artifact(WebRepairPorts& ports, WebRepairJob job) {
  TargetedState st{job.content, job.failure};
  const std::string label = verification_label(job);
  // The repairs noted before this call belong to earlier repairs of the page and stay.
  const size_t noted_before = job.repairs ? job.repairs->size() : 0;
  if (cancelled(ports)) co_return std::nullopt;
  // The deterministic rewrite first.
  const verify::NormalizedArtifact normalized = verify::normalize_web_artifact(st.working, st.failure);
  if (normalized.changed) {
    std::string notes;
    for (const auto& n : normalized.notes) notes += (notes.empty() ? "" : ", ") + n;
    thinking(ports, "Trying deterministic web repair: " + notes);
    if (reject_unparseable_candidate(ports, job.content, normalized.text,
                                     "deterministic web repair candidate", job.syntax_rejection))
      co_return std::nullopt;
    if (write_text(job.path, normalized.text)) {
      const CheckResult verified = co_await verify_repair_candidate(ports, job.path, job.expect_canvas,
                                                                    job.is_game, job.check_gameplay);
      if (verified.passed()) {
        touch(job.touched_files, job.path);
        emit_page_change(ports, job.path, st.working, normalized.text);
        thinking(ports, "✓ deterministic web repair verified");
        note_repair(job, "deterministic web repair: " + notes);
        co_return normalized.text;
      }
      if (verified.outcome == CheckResult::Outcome::not_judged) {
        (void)write_text(job.path, job.content);
        thinking(ports,
                 "Web repair stopped: the checks could not run (" + first_chars(verified.detail, 90) + ")");
        co_return std::nullopt;
      }
      if (verified.detail.starts_with("render verification failed: ")) {
        (void)write_text(job.path, job.content);
      } else {
        st.working = normalized.text;
        note_repair(job, "deterministic web repair: " + notes);
      }
      st.failure =
          fmt::format("Deterministic web repair did not pass {} verification: {}", label, verified.detail);
    }
  }
  bool stop = false;
  if (is_contract_missing_failure(st.failure)) {
    auto inserting = contract_insertion_repair(ports, job, st, stop);
    if (auto inserted = co_await std::move(inserting)) co_return inserted;
    if (stop) co_return std::nullopt;
  }
  {
    auto wiring = hook_wiring_repair(ports, job, st, stop);
    if (auto wired = co_await std::move(wiring)) co_return wired;
    if (stop) co_return std::nullopt;
  }
  auto repaired = co_await targeted_region_repair(ports, job, st, stop);
  if (!repaired && job.repairs) {
    // A deterministic step that was not kept is no repair of the shipped page.
    const auto from =
        job.repairs->begin() + static_cast<std::ptrdiff_t>(std::min(noted_before, job.repairs->size()));
    job.repairs->erase(
        std::remove_if(from, job.repairs->end(),
                       [](const std::string& r) { return r.starts_with("deterministic web repair: "); }),
        job.repairs->end());
  }
  co_return repaired;
}

RuntimeRepairLimits runtime_repair_limits(const Env& env) {
  RuntimeRepairLimits limits;
  limits.wall = env::seconds(env, "SIVO_RUNTIME_REPAIR_WALL_SECS");
  return limits;
}

namespace {

// The runtime loop's check of the page on disk, and which check failed: the render (without the
// request-specifics gate), then for a game the behaviour verifier in game mode, then the gameplay
// verifier when the failure came from a gameplay drive. A behaviour verifier that could not run
// is no failure (the exit gate keeps it as a warning); a render or gameplay check that could not
// run leaves the loop nothing to converge on.
struct RuntimeCheck {
  enum class Stage { passed, render, behavior, gameplay, not_judged };
  Stage stage = Stage::not_judged;
  std::string text;
};

asio::awaitable<RuntimeCheck> check_runtime_candidate(WebRepairPorts& ports, const WebRepairJob& job) {
  using Stage = RuntimeCheck::Stage;
  const CheckResult rendered = co_await render(ports, job.path, job.expect_canvas, false);
  if (rendered.failed()) co_return RuntimeCheck{Stage::render, rendered.detail};
  if (!rendered.passed()) co_return RuntimeCheck{Stage::not_judged, rendered.detail};
  if (job.is_game && ports.has_behavior()) {
    const CheckResult behaved = co_await timed(ports, [&] { return ports.behavior(job.path, true); });
    if (behaved.failed()) co_return RuntimeCheck{Stage::behavior, behaved.detail};
  }
  if (job.is_game && job.check_gameplay) {
    const CheckResult played = co_await gameplay(ports, job.path);
    if (played.failed()) co_return RuntimeCheck{Stage::gameplay, played.detail};
    if (!played.passed()) co_return RuntimeCheck{Stage::not_judged, played.detail};
  }
  co_return RuntimeCheck{Stage::passed, {}};
}

// The browser's new script error against the one the loop started from: the line it moved to,
// or (`recurred`) the same error at the same line.
struct LineMove {
  size_t from = 0, to = 0;
  bool recurred = false;
};
std::optional<LineMove> line_move(const std::optional<verify::RuntimeErrorClass>& start,
                                  std::string_view failure) {
  const auto now = verify::classify_runtime_error(failure);
  if (!start || !start->line || !now || !now->line) return std::nullopt;
  if (*start->line != *now->line) return LineMove{*start->line, *now->line, false};
  if (start->message == now->message) return LineMove{*start->line, *now->line, true};
  return std::nullopt;
}

void tell_line_progress(WebRepairPorts& ports, const LineMove& moved) {
  thinking(ports,
           fmt::format("Full-file runtime repair made progress: original line {} cleared; browser now "
                       "reports line {}.",
                       moved.from, moved.to),
           true);
}

// The model's two texts for a full-file runtime repair.
struct RepairPrompt {
  std::string system;
  std::string user;
};

// The full-file runtime repair asks for the whole corrected file: the smallest change that fixes
// the browser's error, the task, the known-fix and escalation `notes`, the exact failure and the
// file as it stands now; a gameplay failure is told to keep the rest of the game intact.
RepairPrompt full_file_repair_prompt(const WebRepairJob& job, const std::string& notes,
                                     const std::string& failure, const std::string& working) {
  const std::string file_name = job.path.filename().string();
  std::string system = fmt::format(
      "You repair a complete self-contained HTML artifact after a real browser runtime failure. First "
      "identify the concrete cause of the browser error from the provided artifact. Then make the smallest "
      "change that fixes that cause. Do not rewrite unrelated structure. Return ONLY the COMPLETE corrected "
      "contents of {}: <!doctype html> through closing </html>. No markdown fences, no commentary, no diffs, "
      "no tool calls. Preserve the game/app features and fix the actual JavaScript/runtime error. Do not "
      "redeclare top-level const/let/function names; merge duplicates instead.",
      file_name);
  std::string user = "Task:\n" + job.task + "\n\n" + notes +
                     "Target path: " + job.path.string() + "\n\nExact browser verifier error(s):\n" +
                     providers::truncate_feedback_middle(failure, 4000) + "\n\nCurrent complete " +
                     file_name + ":\n\n" + providers::truncate_feedback_middle(working, 90000) + "\n\n";
  if (job.is_game && job.check_gameplay)
    user +=
        "This failure came from a real gameplay drive. Fix ONLY what is needed to clear this "
        "runtime/playability "
        "failure and keep the rest of the game intact. Prefer preserving working systems over rewriting "
        "unrelated parts. ";
  user += fmt::format(
      "Return the COMPLETE corrected {}. It must run cleanly in the browser with no uncaught "
      "console/page errors{}.",
      file_name,
      job.expect_canvas ? " and it must render/respond as a playable canvas/WebGL artifact" : "");
  return {std::move(system), std::move(user)};
}

}  // namespace

asio::awaitable<std::optional<std::string>> run_runtime_repair(WebRepairPorts& ports, WebRepairJob job,
                                                               std::optional<RuntimeRepairLimits> given) {
  using Stage = RuntimeCheck::Stage;
  const RuntimeRepairLimits limits =
      given.value_or(runtime_repair_limits(ports.env ? *ports.env : ProcessEnv::instance()));
  if (!is_js_runtime_error(job.failure) || text::trim(job.model).empty()) co_return std::nullopt;
  const auto start = ports.clock->steady_now();
  const std::optional<verify::RuntimeErrorClass> start_error = verify::classify_runtime_error(job.failure);
  verify::FailureSignatureTracker tracker;
  std::string working = job.content;
  std::string failure = job.failure;
  // A check that cannot run confirms nothing: the page goes back to what the loop was given.
  auto stop_unjudged = [&](std::string_view why) {
    (void)write_text(job.path, job.content);
    thinking(ports,
             "Full-file runtime repair stopped: the checks could not run (" + first_chars(why, 90) + ")",
             true);
  };
  for (uint32_t n = 1;; ++n) {
    if (cancelled(ports)) {
      thinking(ports, "Stopping full-file runtime repair: the run was cancelled.");
      co_return std::nullopt;
    }
    if (ports.clock->steady_now() - start > limits.wall) {
      thinking(ports, "Stopping full-file runtime repair: far runaway backstop reached.");
      co_return std::nullopt;
    }
    if (n > limits.max_rounds) {
      thinking(ports,
               "Stopping full-file runtime repair: generous repair attempt backstop reached after repeated "
               "verified "
               "failures.");
      co_return std::nullopt;
    }
    const std::string hint_block = known_fix_hint_block(failure);
    if (auto hint = known_fix_hint(failure))
      thinking(ports, "Dynamic JS repair memory matched: " + *hint, true);
    const auto [focus, count] = tracker.track(failure).value_or(std::pair{std::string(), uint8_t{1}});
    if (count >= 2)
      thinking(ports,
               fmt::format("Same runtime verifier signature repeated ({}). Escalating rewrite strategy "
                           "instead of stopping.",
                           first_chars(focus, 160)),
               true);
    const std::string escalation = verify::escalation_note("runtime", count);
    if (n >= 2 && escalation.empty() && !text::trim(failure).empty())
      thinking(
          ports,
          "Runtime repair is still active with a new failure signature; continuing the convergence loop.",
          true);
    const verify::NormalizedArtifact cleaned = verify::normalize_web_artifact(working, failure);
    if (cleaned.changed) {
      std::string notes;
      for (const auto& x : cleaned.notes) notes += (notes.empty() ? "" : ", ") + x;
      thinking(ports, "Full-file runtime repair first tried deterministic cleanup: " + notes, true);
      if (write_text(job.path, cleaned.text)) {
        const RuntimeCheck checked = co_await check_runtime_candidate(ports, job);
        if (checked.stage == Stage::passed) {
          touch(job.touched_files, job.path);
          emit_page_change(ports, job.path, working, cleaned.text);
          thinking(ports, "✓ deterministic full-file runtime cleanup verified", true);
          note_repair(job, "deterministic web repair: " + notes);
          co_return cleaned.text;
        }
        if (cancelled(ports)) continue;
        if (checked.stage == Stage::not_judged) {
          stop_unjudged(checked.text);
          co_return std::nullopt;
        }
        if (checked.stage == Stage::render) {
          if (auto moved = line_move(start_error, checked.text); moved && !moved->recurred)
            tell_line_progress(ports, *moved);
          failure = checked.text;
        } else {
          failure =
              "deterministic cleanup rendered, but play/behavior verification still failed: " + checked.text;
        }
        working = cleaned.text;
      }
    }
    thinking(
        ports,
        "Runtime repair is trying localized region replacements for the current exact failure before legacy "
        "whole-file fallback.",
        true);
    WebRepairJob inner = job;
    inner.content = working;
    inner.failure = failure;
    std::optional<std::string> rejection;
    inner.syntax_rejection = &rejection;
    if (auto repaired = co_await repair_web_artifact(ports, inner)) co_return repaired;
    if (cancelled(ports)) continue;
    thinking(
        ports,
        fmt::format(
            "Localized runtime repair attempts exhausted; trying legacy full-file runtime repair fallback "
            "(attempt {}).",
            n),
        true);
    thinking(ports, fmt::format("Trying full-file runtime repair fallback (attempt {})...", n), true);
    RepairPrompt prompt = full_file_repair_prompt(job, hint_block + escalation, failure, working);
    auto reply = co_await ports.call_model(
        repair_request(job.model, prompt.system, std::move(prompt.user), n == 1 ? 0.18 : 0.28, 32768));
    if (!reply) {
      failure = "model call failed during full-file runtime repair: " + reply.error().message;
      continue;
    }
    // The file out of the reply however it came: a write_file call, a fence, a leading file name.
    std::string candidate =
        verify::fix_three_addon_imports(file_body_from_reply(model_reply_text(*reply), job.path.string()));
    if (text::trim(candidate).size() < 512 || text::contains(candidate, "<tool_call>") ||
        html_looks_truncated(candidate)) {
      failure = "full-file runtime repair returned incomplete/non-HTML content";
      continue;
    }
    if (!candidate.ends_with('\n')) candidate += '\n';
    candidate = verify::post_splice_cleanup(candidate).text;
    if (!write_text(job.path, candidate)) {
      failure = "could not write full-file runtime repair candidate";
      continue;
    }
    candidate = apply_verified_2d_primitives(ports, job.path, std::move(candidate), job.verified_2d);
    emit_page_change(ports, job.path, working, candidate);
    const RuntimeCheck checked = co_await check_runtime_candidate(ports, job);
    if (checked.stage == Stage::passed) {
      touch(job.touched_files, job.path);
      thinking(ports, fmt::format("✓ full-file runtime repair verified (attempt {})", n));
      note_repair(job, fmt::format("full-file runtime repair (attempt {})", n));
      co_return candidate;
    }
    if (cancelled(ports)) continue;
    if (checked.stage == Stage::not_judged) {
      stop_unjudged(checked.text);
      co_return std::nullopt;
    }
    working = candidate;
    if (checked.stage == Stage::gameplay) {
      failure = "runtime is cleaner, but the honest gameplay verifier still failed after full-file repair: " +
                checked.text;
    } else if (checked.stage == Stage::behavior) {
      failure = "runtime is clean, but play/behavior verification still failed after full-file repair: " +
                checked.text;
    } else {
      if (auto moved = line_move(start_error, checked.text)) {
        if (moved->recurred)
          thinking(ports, fmt::format("Same JS error recurred at line {}; escalating the next full-file "
                                      "runtime rewrite instead of stopping.",
                                      moved->to));
        else
          tell_line_progress(ports, *moved);
      }
      failure = "browser still reports runtime/render failure after full-file repair: " + checked.text;
    }
  }
}

namespace {

// The page cleaned before its render (post_splice_cleanup), the page written again when that
// changed it. The failure text when it
// could not be written.
std::optional<std::string> clean_before_render(WebRepairPorts& ports, const ExitGateRequest& request,
                                               std::string& content) {
  verify::NormalizedArtifact cleaned = verify::post_splice_cleanup(content);
  if (cleaned.changed) {
    std::string joined;
    for (const auto& n : cleaned.notes) joined += (joined.empty() ? "" : ", ") + n;
    thinking(ports, "Final gate applied pre-render JS validation: " + joined);
    if (!write_text(request.path, cleaned.text))
      return "artifact exit gate could not write pre-render JS candidate: write failed";
    content = std::move(cleaned.text);
    touch(request.touched_files, request.path);
  }
  return std::nullopt;
}

// What keeps a rendered page building: a local asset it points at that is not there, a composition
// off the verified 2D path, or what the request asked of it that it lacks. The page is put back as
// it was before the gate's repairs then.
std::optional<std::string> asset_or_request_shortfall(const ExitGateRequest& request,
                                                      const std::string& content) {
  auto final_text = read_file_or_reason(request.path);
  if (!final_text) return "artifact exit gate could not read asset references: " + final_text.error();
  auto joined = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
  };
  const std::vector<std::string> missing = verify::missing_local_asset_references(*final_text, request.path);
  if (!missing.empty()) {
    (void)write_text(request.path, content);
    return "artifact failed final asset verification: missing local asset reference(s): " + joined(missing);
  }
  // A game on the verified 2D path composes from the plumbing helpers or keeps building.
  if (request.verified_2d) {
    if (auto issue = verify::verified_2d_composition_issue(*final_text)) {
      (void)write_text(request.path, content);
      return "keep building: " + *issue;
    }
  }
  const std::vector<std::string> shortfalls =
      verify::list_completion_shortfalls(*final_text, request.path, request.completion);
  if (!shortfalls.empty()) {
    (void)write_text(request.path, content);
    return "keep building: missing " + joined(shortfalls);
  }
  return std::nullopt;
}

// The visual quality judge's look at the page that passed: advisory, its warnings join the gate's.
asio::awaitable<void> judge_visual_quality(WebRepairPorts& ports, const ExitGateRequest& request,
                                           ExitGateOutcome& out) {
  if (ports.has_judge_visual_quality() && !cancelled(ports)) {
    std::optional<fs::path> shot;
    std::error_code ec;
    if (const fs::path at = request.path.string() + ".shot.png"; fs::exists(at, ec)) shot = at;
    auto judging = ports.judge_visual_quality(shot);
    const std::vector<std::string> judged = co_await std::move(judging);
    if (!judged.empty()) {
      ports.emit(visual_quality_event(judged, shot, "artifact_exit_gate"));
      out.warnings.insert(out.warnings.end(), judged.begin(), judged.end());
    }
  }
}

// The repair job of the gate's page: its text and the failure to repair.
WebRepairJob exit_gate_job(const ExitGateRequest& request, std::string text, std::string failure,
                           bool check_gameplay) {
  return WebRepairJob{.model = request.model,
                      .task = request.goal,
                      .path = request.path,
                      .content = std::move(text),
                      .failure = std::move(failure),
                      .expect_canvas = request.expect_canvas,
                      .is_game = request.is_game,
                      .check_gameplay = check_gameplay,
                      .verified_2d = request.verified_2d,
                      .touched_files = request.touched_files,
                      .repairs = request.repairs};
}

// The text of a gate that passed, with its warnings when it has any.
std::string exit_gate_passed_text(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return "artifact exit gate passed";
  std::string joined;
  for (const auto& w : warnings) joined += (joined.empty() ? "" : " | ") + w;
  return "artifact exit gate passed; warnings: " + joined;
}

}  // namespace

asio::awaitable<ExitGateOutcome> run_artifact_exit_gate(WebRepairPorts& ports, ExitGateRequest request) {
  ExitGateOutcome out;
  auto fail = [&out](std::string text) {
    out.passed = false;
    out.text = std::move(text);
    return out;
  };
  const std::string ext = text::ascii_lower(request.path.extension().string());
  if (ext != ".html" && ext != ".htm") {
    out.passed = true;
    out.text = "artifact exit gate skipped: non-HTML artifact";
    co_return out;
  }
  auto content = read_file_or_reason(request.path);
  if (!content)
    co_return fail("artifact exit gate could not read " + request.path.string() + ": " + content.error());
  thinking(ports, "Running final artifact verification gate…");
  if (std::optional<std::string> failure = clean_before_render(ports, request, *content))
    co_return fail(std::move(*failure));
  auto job_for = [&request](std::string text, std::string failure, bool check_gameplay) {
    return exit_gate_job(request, std::move(text), std::move(failure), check_gameplay);
  };
  // The render gate (with the request-specifics gate).
  CheckResult rendered = co_await render(ports, request.path, request.expect_canvas, true);
  if (rendered.outcome == CheckResult::Outcome::not_judged) {
    out.unjudged = true;
    out.warnings.push_back("render was not judged: " + rendered.detail);
  } else if (rendered.failed()) {
    const std::string f = rendered.detail;
    const verify::NormalizedArtifact normalized = verify::normalize_web_artifact(*content, f);
    bool fixed = false;
    std::string last = f;
    if (normalized.changed) {
      std::string notes;
      for (const auto& n : normalized.notes) notes += (notes.empty() ? "" : ", ") + n;
      thinking(ports, "Final gate trying deterministic web repair: " + notes);
      if (!write_text(request.path, normalized.text))
        co_return fail("artifact exit gate could not write auto-repair candidate: write failed");
      const CheckResult again = co_await render(ports, request.path, request.expect_canvas, true);
      if (again.passed()) {
        *content = normalized.text;
        fixed = true;
        if (request.repairs) request.repairs->push_back("deterministic web repair: " + notes);
      } else {
        (void)write_text(request.path, *content);
        last = again.detail;
      }
    }
    if (!fixed) {
      auto two = [&] {
        return normalized.changed ? fmt::format(
                                        "artifact failed final render verification: {}; deterministic repair "
                                        "still failed: {}",
                                        f, last)
                                  : "artifact failed final render verification: " + f;
      };
      if (!is_js_runtime_error(last) || request.model.empty()) co_return fail(two());
      thinking(ports, "JS runtime error found; trying targeted repair before full rewrite.");
      std::optional<std::string> rejection;
      WebRepairJob job = job_for(*content, last, false);
      job.syntax_rejection = &rejection;
      auto repaired = co_await repair_web_artifact(ports, job);
      if (!repaired && runtime_failure_lacks_location(last))
        repaired = co_await run_runtime_repair(ports, job);
      if (!repaired) co_return fail(two());
      *content = *repaired;
    }
  }
  if (cancelled(ports)) co_return fail("build cancelled by the user");
  // The page's local assets, then what the request asked of it: a page that renders but points at
  // pictures that are not there, or lacks what was asked for, keeps building.
  if (std::optional<std::string> failure = asset_or_request_shortfall(request, *content))
    co_return fail(std::move(*failure));
  // The behaviour gate: the page's controls, self-test and contract; deterministic repair first,
  // then the model's. A page whose behaviour is still failing is not shipped as done.
  bool behavior_fixed_deterministically = false;
  if ((request.behavior_gate || request.is_game) && ports.has_behavior()) {
    auto check_behavior = [&]() -> asio::awaitable<CheckResult> {
      auto run = [&]() { return ports.behavior(request.path, request.is_game); };
      co_return co_await timed(ports, run);
    };
    auto still_converging = [&](const std::string& issue) -> asio::awaitable<ExitGateOutcome> {
      const CheckResult now = co_await render(ports, request.path, request.expect_canvas, false);
      if (now.failed())
        co_return fail("artifact failed final render verification, so no unverified partial was shipped: " +
                       now.detail);
      touch(request.touched_files, request.path);
      std::string text =
          "Still converging: interactivity is not yet fully verified (" + issue +
          "). The render-clean artifact was preserved, but this run must continue repair rather than "
          "claim completion.";
      thinking(ports, text);
      co_return fail(std::move(text));
    };
    CheckResult behaved = co_await check_behavior();
    if (behaved.outcome == CheckResult::Outcome::not_judged) {
      out.unjudged = true;
      out.warnings.push_back("behavior was not judged: " + behaved.detail);
    } else if (behaved.failed()) {
      const std::string issue = behaved.detail;
      thinking(ports, "Final behavior gate found an issue: " + first_chars(issue, 90));
      auto before = read_file_or_reason(request.path);
      if (!before)
        co_return fail("artifact exit gate could not read behavior repair candidate: " + before.error());
      std::string working = *before;
      const verify::NormalizedArtifact normalized = verify::normalize_web_artifact(*before, issue);
      if (normalized.changed) {
        std::string notes;
        for (const auto& n : normalized.notes) notes += (notes.empty() ? "" : ", ") + n;
        thinking(ports, "Final behavior gate trying deterministic web repair: " + notes);
        if (!write_text(request.path, normalized.text))
          co_return fail("artifact exit gate could not write behavior auto-repair candidate: write failed");
        const CheckResult again = co_await check_behavior();
        const bool behaves = again.passed();
        const CheckResult drawn = co_await render(ports, request.path, request.expect_canvas, false);
        if (behaves && drawn.passed()) {
          touch(request.touched_files, request.path);
          thinking(ports, "✓ deterministic behavior repair fixed the final gate issue");
          if (request.repairs) request.repairs->push_back("deterministic behavior repair: " + notes);
          behavior_fixed_deterministically = true;
          *content = normalized.text;
        } else if (drawn.passed()) {
          working = normalized.text;
        } else {
          (void)write_text(request.path, *before);
        }
      }
      if (!behavior_fixed_deterministically) {
        if (request.model.empty()) {
          const CheckResult now = co_await render(ports, request.path, request.expect_canvas, false);
          if (now.failed()) (void)write_text(request.path, working);
          co_return co_await still_converging(issue);
        }
        if (is_js_runtime_error(issue))
          thinking(ports, "JS runtime error found; trying targeted repair before full rewrite.");
        std::optional<std::string> rejection;
        WebRepairJob job = job_for(working, issue, false);
        job.syntax_rejection = &rejection;
        auto repaired = co_await repair_web_artifact(ports, job);
        if (!repaired && runtime_failure_lacks_location(issue))
          repaired = co_await run_runtime_repair(ports, job);
        if (!repaired) {
          const CheckResult now = co_await render(ports, request.path, request.expect_canvas, false);
          if (now.failed()) (void)write_text(request.path, working);
          co_return co_await still_converging(issue);
        }
        const CheckResult drawn = co_await render(ports, request.path, request.expect_canvas, false);
        if (drawn.failed()) {
          (void)write_text(request.path, *content);
          co_return fail("artifact failed final render verification after behavior repair: " + drawn.detail);
        }
        const CheckResult again = co_await check_behavior();
        if (again.failed()) co_return co_await still_converging(again.detail);
        *content = *repaired;
      }
    }
  }
  // The enforced gameplay gate. It runs after the deterministic behaviour repair too, and plays the
  // game once more after its one repair: a repair is accepted only when the game plays.
  if (request.is_game) {
    thinking(ports, "Running enforced gameplay gate: driving real input before accepting the game.");
    CheckResult played = co_await gameplay(ports, request.path);
    if (played.failed()) {
      if (!is_js_runtime_error(played.detail) || request.model.empty())
        co_return fail("artifact failed final gameplay verification: " + played.detail);
      auto text_now = read_file_or_reason(request.path);
      if (!text_now)
        co_return fail("artifact exit gate could not read gameplay repair candidate: " + text_now.error());
      thinking(ports,
               "Gameplay verifier hit a JS runtime error; trying targeted repair before full rewrite.");
      std::optional<std::string> rejection;
      WebRepairJob job = job_for(*text_now, played.detail, true);
      job.syntax_rejection = &rejection;
      auto repaired = co_await repair_web_artifact(ports, job);
      if (!repaired) {
        thinking(ports, "Targeted gameplay runtime repair did not converge; escalating to full-file runtime "
                        "repair with the exact gameplay error.");
        repaired = co_await run_runtime_repair(ports, job);
      }
      if (!repaired) co_return fail("artifact failed final gameplay verification: " + played.detail);
      played = co_await gameplay(ports, request.path);
    }
    if (played.failed()) co_return fail("artifact failed final gameplay verification: " + played.detail);
    if (played.outcome == CheckResult::Outcome::not_judged) {
      out.unjudged = true;
      out.warnings.push_back("gameplay was not judged: " + played.detail);
    }
  }
  // The visual quality judge looks at the page that passed: advisory, it never fails the gate.
  boost::asio::awaitable<void> judging = judge_visual_quality(ports, request, out);
  co_await std::move(judging);
  touch(request.touched_files, request.path);
  out.passed = true;
  out.text = exit_gate_passed_text(out.warnings);
  thinking(ports, "✓ final artifact verification gate passed");
  co_return out;
}

}  // namespace sivo::operator_::builder

namespace sivo::operator_::builder {

bool WebRepairPorts::has_render() const { return false; }
asio::awaitable<CheckResult> WebRepairPorts::render(fs::path, bool, bool) {
  co_return CheckResult::unjudged("no render check is installed");
}
bool WebRepairPorts::has_gameplay() const { return false; }
asio::awaitable<CheckResult> WebRepairPorts::gameplay(fs::path) {
  co_return CheckResult::unjudged("no gameplay verifier is installed");
}
bool WebRepairPorts::has_behavior() const { return false; }
asio::awaitable<CheckResult> WebRepairPorts::behavior(fs::path, bool) {
  co_return CheckResult::unjudged("no behaviour verifier is installed");
}
bool WebRepairPorts::has_walk() const { return false; }
asio::awaitable<WalkResult> WebRepairPorts::walk(fs::path) {
  co_return WalkResult{.check = CheckResult::unjudged("no walk of the page is installed")};
}
bool WebRepairPorts::has_review_screenshot() const { return false; }
asio::awaitable<std::optional<std::string>> WebRepairPorts::review_screenshot(fs::path, std::string) {
  co_return std::nullopt;
}
bool WebRepairPorts::has_richness() const { return false; }
asio::awaitable<std::optional<Richness>> WebRepairPorts::richness(fs::path) { co_return std::nullopt; }
bool WebRepairPorts::has_compare_screenshots() const { return false; }
asio::awaitable<std::optional<char>> WebRepairPorts::compare_screenshots(fs::path, fs::path, std::string) {
  co_return std::nullopt;
}
bool WebRepairPorts::has_judge_visual_quality() const { return false; }
asio::awaitable<std::vector<std::string>> WebRepairPorts::judge_visual_quality(std::optional<fs::path>) {
  co_return std::vector<std::string>{};
}
bool WebRepairPorts::has_make_image() const { return false; }
asio::awaitable<std::optional<std::string>> WebRepairPorts::make_image(std::string, uint32_t, uint32_t,
                                                                       fs::path) {
  co_return std::string("image generation failed");
}
bool WebRepairPorts::has_take_undo_snapshot() const { return false; }
asio::awaitable<std::optional<std::string>> WebRepairPorts::take_undo_snapshot(std::vector<std::string>) {
  co_return std::nullopt;
}
bool WebRepairPorts::has_call_model() const { return false; }
asio::awaitable<Result<json>> WebRepairPorts::call_model(json) {
  co_return fail("no model call is installed");
}
void WebRepairPorts::emit(json) {}

}  // namespace sivo::operator_::builder

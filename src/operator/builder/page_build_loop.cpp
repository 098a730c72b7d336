#include "operator/builder/page_build_loop.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <variant>

#include "core/json.h"
#include "core/text.h"
#include "operator/builder/contract_hooks.h"
#include "operator/builder/convergence_gates.h"
#include "operator/builder/crud_fallback.h"
#include "operator/builder/page_assets.h"
#include "operator/builder/page_io.h"
#include "operator/builder/undo_snapshot.h"
#include "operator/builder/verified_2d_pass.h"
#include "operator/builder/walkthrough_gates.h"
#include "operator/builder/walkthrough_prompts.h"
#include "operator/pipeline_steps/run_plan.h"
#include "operator/text/path_forms.h"
#include "operator/verify/browser_probe.h"
#include "operator/verify/three_cdn.h"
#include "operator/verify/verified_2d.h"
#include "operator/verify/web_normalize.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

using page_io::cancelled;
using page_io::contains;
using page_io::joined;
using page_io::read_text;
using page_io::thinking;
using page_io::write_text;

json plan_items(const std::vector<std::string>& steps, const std::vector<bool>& passed) {
  json items = json::array();
  for (size_t i = 0; i < steps.size(); ++i)
    items.push_back({{"id", fmt::format("step-{}", i + 1)},
                     {"desc", steps[i]},
                     {"passes", passed[i]},
                     {"checks", json::array({"renders in the browser"})},
                     {"notes", passed[i] ? "verified in the browser" : ""}});
  return items;
}

// Writes the plan through the run-plan store and tells the panel; the store's failure, or nothing.
Status save_plan(WebRepairPorts& ports, const fs::path& plan, const std::vector<std::string>& steps,
                 const std::vector<bool>& passed, std::optional<size_t> flipped) {
  const json items = plan_items(steps, passed);
  std::vector<pipeline_steps::RunPlanItem> stored;
  for (const json& item : items)
    stored.push_back({.id = item["id"],
                      .desc = item["desc"],
                      .checks = {"renders in the browser"},
                      .passes = item["passes"],
                      .notes = item["notes"].get<std::string>()});
  if (Status saved = pipeline_steps::save_run_plan(plan, stored); !saved) return saved;
  const size_t n = static_cast<size_t>(std::count(passed.begin(), passed.end(), true));
  json event = {{"type", "op_run_plan"},
                {"path", plan.string()},
                {"passed", n},
                {"total", steps.size()},
                {"done", !steps.empty() && n == steps.size()}};
  if (flipped)
    event["flipped"] = fmt::format("step-{}", *flipped + 1);
  else
    event["items"] = items;
  ports.emit(std::move(event));
  return {};
}

}  // namespace

bool page_request_is_game(std::string_view request, std::string_view read_makes) {
  if (!read_makes.empty()) return read_makes == "game";
  const std::string lower = text::ascii_lower(request);
  for (size_t at = lower.find("game"); at != std::string::npos; at = lower.find("game", at + 1)) {
    const bool start = at == 0 || !std::isalpha(static_cast<unsigned char>(lower[at - 1]));
    const size_t after = at + 4;
    const bool end = after >= lower.size() || !std::isalpha(static_cast<unsigned char>(lower[after])) ||
                     lower[after] == 's';
    if (start && end) return true;
  }
  return false;
}

std::string walkthrough_result_text(std::string_view file_name, uint32_t verified, uint32_t total,
                                    size_t bytes) {
  if (verified == total)
    return fmt::format("Built {} in {} verified steps ({} bytes).", file_name, total, bytes);
  return fmt::format("Built {} in {} steps ({} of {} verified, {} bytes).", file_name, total, verified, total,
                     bytes);
}

asio::awaitable<PageBuildOutcome> finish_page_build(WebRepairPorts& ports, const PageBuildRequest& request,
                                                    std::string summary, std::vector<std::string> repairs,
                                                    bool play_first) {
  PageBuildOutcome out;
  out.repairs = std::move(repairs);
  out.touched_files.push_back(request.target.string());
  if (cancelled(ports)) {
    out.status = "cancelled";
    out.summary = "build cancelled by the user";
    co_return out;
  }
  if (request.verified_2d)
    if (auto written = read_text(request.target))
      (void)apply_verified_2d_primitives(ports, request.target, std::move(*written), true);
  if (request.is_game && play_first) {
    const CheckResult played = co_await ports.gameplay(request.target);
    if (played.failed() && !cancelled(ports)) {
      thinking(ports, "Gameplay verifier found a problem; repairing the page before the exit gate.");
      auto content = read_text(request.target);
      std::optional<std::string> rejection;
      WebRepairJob job{.model = request.model,
                       .task = request.task,
                       .path = request.target,
                       .content = content.value_or(""),
                       .failure = played.detail,
                       .expect_canvas = request.expect_canvas,
                       .is_game = true,
                       .check_gameplay = true,
                       .verified_2d = request.verified_2d,
                       .touched_files = &out.touched_files,
                       .syntax_rejection = &rejection,
                       .repairs = &out.repairs};
      auto repaired = co_await repair_web_artifact(ports, job);
      if (!repaired && !cancelled(ports) && is_js_runtime_error(played.detail))
        repaired = co_await run_runtime_repair(ports, job);
    }
  }
  if (cancelled(ports)) {
    out.status = "cancelled";
    out.summary = "build cancelled by the user";
    co_return out;
  }
  ExitGateRequest gate{.goal = request.task,
                       .path = request.target,
                       .model = request.model,
                       .expect_canvas = request.expect_canvas,
                       .is_game = request.is_game,
                       .behavior_gate = request.behavior_gate ||
                                        has_behavior_contract_hooks(read_text(request.target).value_or("")),
                       .verified_2d = request.verified_2d,
                       .completion = request.completion,
                       .touched_files = &out.touched_files,
                       .repairs = &out.repairs};
  const ExitGateOutcome verdict = co_await run_artifact_exit_gate(ports, gate);
  if (cancelled(ports)) {
    out.status = "cancelled";
    out.summary = "build cancelled by the user";
    co_return out;
  }
  if (!verdict.passed) out.gate_failure = verdict.text;
  out.status = !verdict.passed ? "partial" : verdict.unjudged ? "partial" : "done";
  out.summary = std::move(summary);
  if (!out.summary.empty()) out.summary += "\n\n";
  out.summary += verdict.text;
  if (!out.repairs.empty()) out.summary += "\nRepairs: " + joined(out.repairs, "; ");
  co_return out;
}

fs::path walkthrough_plan_path(const fs::path& target) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  return folder / ".sivo" / (target.filename().string() + ".plan.json");
}

std::vector<std::string> walkthrough_steps(const std::string& reply_text) {
  std::vector<std::string> steps;
  const std::string_view t = text::trim(reply_text);
  auto parsed = parse_json(t);
  if (!parsed) {
    const size_t a = t.find('{'), b = t.rfind('}');
    if (a != std::string_view::npos && b != std::string_view::npos && a < b)
      parsed = parse_json(t.substr(a, b - a + 1));
  }
  if (parsed && parsed->is_object() && parsed->contains("steps") && (*parsed)["steps"].is_array()) {
    for (const auto& s : (*parsed)["steps"]) {
      if (!s.is_string()) continue;
      const std::string_view step = text::trim(s.get_ref<const std::string&>());
      if (!step.empty()) steps.emplace_back(step);
      if (steps.size() == 6) break;
    }
  }
  if (steps.size() < 2)
    steps = {
        "Create a minimal complete version of the file that opens/runs with no errors and shows the basic "
        "structure.",
        "Implement the main feature the task describes.",
        "Add the interactivity / dynamic behaviour described.", "Style and polish it."};
  return steps;
}

namespace {

// What the whole-file attempts at one step of the build left: whether the step settled, whether
// its render verified it, the note for the next attempt, and why the page could not be written.
struct StepAttempts {
  bool settled = false;
  bool verified = false;
  std::string note;
  std::optional<std::string> write_failure;
};

// One step of the build as the whole-file attempts see it.
struct StepContext {
  const PageBuildRequest& request;
  const WalkthroughRules& rules;
  const std::string& file_name;
  const std::string& manifest;
  size_t n = 0;
  size_t total = 0;
  const std::string& text;
  bool html_target = false;
};

// The step written whole, up to `attempts` times: each candidate rendered (repaired
// deterministically when it can be), a clean or unjudged render settling the step; the last
// failed attempt keeps the last working page.
asio::awaitable<StepAttempts> whole_file_step(WebRepairPorts& ports, const StepContext& step,
                                              uint32_t attempts, std::string& current,
                                              std::string& latest_usable, std::vector<std::string>& touched) {
  StepAttempts r;
  for (uint32_t attempt = 1; attempt <= attempts && !r.settled; ++attempt) {
    if (cancelled(ports)) break;
    auto reply = co_await ports.call_model(
        repair_request(step.request.model,
                       walkthrough_step_system(step.rules, step.file_name,
                                               step.n == 1 ? step.rules.three_step1 : step.rules.three_import),
                       walkthrough_step_user(step.request.task, step.manifest, step.n, step.total, step.text,
                                             current, step.file_name, r.note,
                                             step.n == 1 ? std::string_view(step.rules.three_step1)
                                                         : std::string_view()),
                       attempt == 1 ? 0.3 : 0.4, step.rules.token_limit));
    if (!reply) {
      r.note = "model call failed: " + reply.error().message;
      continue;
    }
    std::string candidate = extract_page_from_reply(model_reply_text(*reply));
    if (text::trim(candidate).size() <= 1) {
      r.note = "model returned empty content";
      continue;
    }
    if (contains(candidate, "<tool_call>")) {
      r.note = "model returned tool-call text instead of file content";
      continue;
    }
    if (html_looks_truncated(candidate)) {
      r.note =
          "the HTML was cut off before its closing </html>/</script> (truncated) - return the COMPLETE "
          "page";
      continue;
    }
    if (!candidate.ends_with('\n')) candidate += '\n';
    if (text::trim(candidate).size() >= 64) latest_usable = candidate;
    emit_page_change(ports, step.request.target, current, candidate);
    if (!write_text(step.request.target, candidate)) {
      r.write_failure = "could not write file: " + step.request.target.string();
      co_return r;
    }
    // On the verified 2D path every step is given the prelude and moved onto its helpers before
    // it is rendered, so the next step builds on a page that composes from them.
    if (std::find(touched.begin(), touched.end(), step.request.target.string()) == touched.end())
      touched.push_back(step.request.target.string());
    if (step.request.verified_2d) {
      candidate = apply_verified_2d_primitives(ports, step.request.target, std::move(candidate), true);
      if (text::trim(candidate).size() >= 64) latest_usable = candidate;
      // A page that still does not compose from the helpers, or whose script no longer parses,
      // is not rendered: the next attempt is told why.
      std::optional<std::string> problem = verify::verified_2d_composition_issue(candidate);
      if (!problem)
        if (auto broken = first_inline_script_syntax_error(candidate))
          problem =
              "2D canvas game must keep inline JavaScript syntactically valid after deterministic "
              "normalization. " +
              *broken;
      if (problem) {
        r.note = *problem;
        thinking(ports,
                 fmt::format("⚠ step {} verified 2D preflight failed ({}) - fixing...", step.n, *problem));
        continue;
      }
    }
    CheckResult rendered = co_await ports.render(step.request.target, step.request.expect_canvas, false);
    if (rendered.failed()) {
      const verify::NormalizedArtifact fixed = verify::normalize_web_artifact(candidate, rendered.detail);
      if (fixed.changed) {
        thinking(ports, fmt::format("Trying deterministic web repair for step {}: {}", step.n,
                                    joined(fixed.notes, ", ")));
        if (text::trim(fixed.text).size() >= 64) latest_usable = fixed.text;
        if (!write_text(step.request.target, fixed.text)) {
          r.write_failure = "could not write deterministic repair candidate: " + step.request.target.string();
          co_return r;
        }
        const CheckResult again =
            co_await ports.render(step.request.target, step.request.expect_canvas, false);
        if (again.passed()) {
          // The repair is the step's page: the panel is shown the change and the step settles.
          emit_page_change(ports, step.request.target, current, fixed.text);
          current = fixed.text;
          r.settled = r.verified = true;
          thinking(ports, fmt::format("✓ deterministic web repair fixed step {} ({} bytes)", step.n,
                                      current.size()));
          break;
        }
        (void)write_text(step.request.target, current.empty() ? candidate : current);
      }
    }
    if (rendered.passed() || rendered.outcome == CheckResult::Outcome::not_judged) {
      current = candidate;
      r.settled = true;
      r.verified = rendered.passed();
      // A game or an interactive app that rendered clean gets its behaviour contract now, so
      // the later steps and the behaviour checks build on hooks that read its live state.
      if (r.verified && step.html_target) {
        ContractHooksJob hooks{.model = step.request.model,
                               .task = step.request.task,
                               .path = step.request.target,
                               .content = current,
                               .is_game = step.request.is_game,
                               .needs_contract = step.request.completion.interactive,
                               .expect_canvas = step.request.expect_canvas};
        auto hooking = repair_behavior_contract_hooks(ports, std::move(hooks));
        if (auto hooked = co_await std::move(hooking)) current = std::move(*hooked);
      }
      thinking(ports, r.verified
                          ? fmt::format("✓ step {}/{} done ({} bytes)", step.n, step.total, current.size())
                          : fmt::format("Step {}/{} written but not judged: {}", step.n, step.total,
                                        text::utf8_prefix_chars(rendered.detail, 120)));
      break;
    }
    if (attempt < attempts) {
      r.note = step_render_failure_note(rendered.detail, step.request.expect_canvas);
      thinking(ports, fmt::format("⚠ step {} render check failed ({}) - fixing...", step.n, rendered.detail));
      continue;
    }
    // The last attempt failed: keep the last working version, else the latest usable text; the
    // step stays unpassed. Without either, the first step never produced a page to build on.
    if (!current.empty()) {
      (void)write_text(step.request.target, current);
      thinking(
          ports,
          fmt::format("Step {} wouldn't verify - keeping the last working version and continuing.", step.n));
    } else if (!latest_usable.empty()) {
      (void)write_text(step.request.target, latest_usable);
      current = latest_usable;
      thinking(ports,
               fmt::format("Step {} wouldn't verify - preserving the latest non-empty authored artifact.",
                           step.n));
    } else {
      r.note = "step 1 never produced a rendering page: " + rendered.detail;
      break;
    }
    r.settled = true;
  }
  co_return r;
}

// A real-time 3D build's first step is written twice: a second, hotter foundation is asked for,
// rendered and measured beside the first, and the stronger one (the vision model's pick, else the
// richer render) is kept on disk as the current text.
asio::awaitable<void> best_of_two_first_step(WebRepairPorts& ports, const StepContext& step, std::string& current) {
  const fs::path& target = step.request.target;
  const fs::path shot = target.string() + ".shot.png", shot_a = target.string() + ".candA.png";
  const double richness_a = richness_score(co_await ports.richness(target));
  std::error_code ec;
  fs::copy_file(shot, shot_a, fs::copy_options::overwrite_existing, ec);
  const std::string a = current;
  auto reply = co_await ports.call_model(
      repair_request(step.request.model, walkthrough_alternative_system(step.rules, step.file_name),
                     walkthrough_alternative_user(step.rules, step.request.task, step.manifest, step.total, step.text,
                                                  step.file_name),
                     0.7, step.rules.token_limit));
  std::string b = reply ? extract_page_from_reply(model_reply_text(*reply)) : std::string();
  const std::string lower = text::ascii_lower(b);
  if (text::trim(b).size() < 2 || contains(b, "<tool_call>") || !contains(lower, "</html>") ||
      (contains(lower, "<script") && !contains(lower, "</script>")))
    co_return;
  if (!b.ends_with('\n')) b += '\n';
  (void)write_text(target, b);
  const CheckResult rendered = co_await ports.render(target, true, false);
  if (!rendered.passed()) {
    (void)write_text(target, a);
    co_return;
  }
  const double richness_b = richness_score(co_await ports.richness(target));
  std::optional<char> pick;
  if (ports.has_compare_screenshots()) pick = co_await ports.compare_screenshots(shot_a, shot, step.request.task);
  if (pick == 'B' || (!pick && richness_b > richness_a)) {
    current = std::move(b);
    thinking(ports, "✓ best-of-2: kept the stronger step-1 foundation");
  } else {
    (void)write_text(target, a);
    current = a;
    thinking(ports, "✓ best-of-2: original step-1 foundation was better");
  }
}

// The step as an edit of one region of the page in place, its behaviour hooks kept: true when the
// edit landed.
asio::awaitable<bool> targeted_step(WebRepairPorts& ports, const StepContext& step, std::string& current) {
  auto editing = try_targeted_step_edit(
      ports, StepEditRequest{.model = step.request.model,
                             .task = step.request.task,
                             .path = step.request.target,
                             .content = current,
                             .file_description = step.rules.kind_description,
                             .step_index = static_cast<uint32_t>(step.n),
                             .step_count = static_cast<uint32_t>(step.total),
                             .step_text = step.text,
                             .guidance = {step.rules.three_import, step.rules.game_requirements,
                                          step.rules.behavior_contract},
                             .expect_canvas = step.request.expect_canvas});
  if (auto edited = co_await std::move(editing)) {
    current = std::move(*edited);
    // The edited page keeps (or gets) hooks that read its live state, as a written step does.
    if (step.html_target) {
      auto hooking = repair_behavior_contract_hooks(
          ports, ContractHooksJob{.model = step.request.model,
                                  .task = step.request.task,
                                  .path = step.request.target,
                                  .content = current,
                                  .is_game = step.request.is_game,
                                  .needs_contract = step.request.completion.interactive,
                                  .expect_canvas = step.request.expect_canvas});
      if (auto hooked = co_await std::move(hooking)) current = std::move(*hooked);
    }
    thinking(ports, fmt::format("✓ step {}/{} done via targeted edit ({} bytes)", step.n, step.total,
                                current.size()));
    co_return true;
  }
  co_return false;
}

}  // namespace

// The page's folder made and an existing page's content saved for undo before anything is written:
// the failure text when either could not be done.
asio::awaitable<std::optional<std::string>> prepare_target(WebRepairPorts& ports,
                                                           const PageBuildRequest& request) {
  std::error_code ec;
  if (request.target.has_parent_path()) fs::create_directories(request.target.parent_path(), ec);
  if (ec) {
    co_return "could not create target directory: " + ec.message();
  }
  // An existing page is overwritten only when its old content is saved for undo.
  if (ports.has_take_undo_snapshot()) {
    const bool existed = fs::exists(fs::symlink_status(request.target, ec));
    auto saving = ports.take_undo_snapshot({request.target.string()});
    const std::optional<std::string> saved = co_await std::move(saving);
    if (saved && is_undo_snapshot_warning(*saved, existed)) {
      co_return *saved + ". Refusing to write file without a recoverable undo snapshot.";
    }
  }
  co_return std::nullopt;
}

namespace {

// The pictures made for the page before its first step.
asio::awaitable<PageAssetOutcome> page_pictures(WebRepairPorts& ports, const PageBuildRequest& request) {
  auto picturing = run_page_asset_phase(
      ports, PageAssetRequest{.task = request.task,
                              .model = request.model,
                              .target = request.target,
                              .is_game = request.is_game,
                              .needs_pictures = request.needs_pictures,
                              .pictures_ruled_out = request.pictures_ruled_out,
                              .makes_page_or_game = request.makes_page_or_game,
                              .picture_subjects = request.completion.picture_subjects,
                              .deliverable_without_clean_loop = request.deliverable_without_clean_loop});
  co_return co_await std::move(picturing);
}

// A build past its budget: the latest usable text put back on disk, and why it stopped; none while
// the budget lasts.
std::optional<std::string> budget_stop(const PageBuildRequest& request, std::chrono::steady_clock::time_point now,
                                       std::chrono::steady_clock::time_point started,
                                       const std::string& latest_usable, std::vector<std::string>& touched) {
  const auto elapsed = now - started;
  if (elapsed <= request.budget) return std::nullopt;
  if (!latest_usable.empty()) {
    (void)write_text(request.target, latest_usable);
    if (std::find(touched.begin(), touched.end(), request.target.string()) == touched.end())
      touched.push_back(request.target.string());
  }
  return fmt::format(
      "incremental build reached its internal budget after {} seconds; preserved the latest non-empty "
      "artifact for review",
      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// A page the exit gate refused: the verified CRUD/tracker fallback in its place when the request
// is one, else the last usable version put back when the page on disk is empty.
asio::awaitable<void> after_gate_failure(WebRepairPorts& ports, const PageBuildRequest& request,
                                         const std::string& built, std::string& current,
                                         PageBuildOutcome& out) {
  if (!out.gate_failure || cancelled(ports)) co_return;
  if (crud_fallback_applies(request.task, request.is_game || request.completion.interactive)) {
    auto falling = run_crud_fallback(ports, request.target, request.task, *out.gate_failure,
                                     request.expect_canvas, request.is_game, current);
    const std::optional<std::string> error = co_await std::move(falling);
    out.summary =
        built + "\n\n" +
        (error ? *error
               : "The authored app failed the exit gate (" + *out.gate_failure +
                     "); the verified CRUD/tracker fallback replaced it and passed the render and behavior "
                     "gates.");
    if (!error) {
      out.status = "done";
      out.gate_failure.reset();
      out.repairs.push_back("verified CRUD/tracker fallback");
      out.summary += "\nRepairs: " + joined(out.repairs, "; ");
    }
  } else if (!text::trim(current).empty()) {
    // The user keeps the last usable version on disk.
    std::error_code ec;
    const auto size = fs::file_size(request.target, ec);
    if (ec || size == 0) (void)write_text(request.target, current);
  }
}

// A game that passed the exit gate rendered once more on its live canvas and played (the node's
// gameplay check answers an unchanged page from its kept verdict); a failure fails the build.
asio::awaitable<void> final_game_gate(WebRepairPorts& ports, const PageBuildRequest& request,
                                      const std::string& built, PageBuildOutcome& out) {
  if (!request.is_game || out.gate_failure || cancelled(ports)) co_return;
  thinking(ports,
           "Final deterministic game gate: driving real canvas gameplay before accepting the artifact.");
  const std::string shipped = read_text(request.target).value_or("");
  auto rendering = ports.render(request.target, expects_live_surface(shipped, request.expect_canvas), false);
  CheckResult last = co_await std::move(rendering);
  if (last.failed()) {
    last.detail = "final deterministic game gate failed: " + last.detail;
  } else {
    auto playing = ports.gameplay(request.target);
    last = co_await std::move(playing);
    if (last.failed()) last.detail = "final deterministic game gate failed: " + last.detail;
  }
  if (last.failed()) {
    out.status = "failed";
    out.gate_failure = last.detail;
    out.summary = built + "\n\n" + last.detail;
  }
}

// One step-by-step build as it goes: its plan and which steps verified, the pictures made for it,
// the files it touched, the page as it stands and the newest written text long enough to be a page
// (what a budget stop leaves on disk).
struct WalkthroughBuild {
  WebRepairPorts& ports;
  const PageBuildRequest& request;
  std::chrono::steady_clock::time_point started;
  std::string file_name;
  bool html_target = false;
  // The rule blocks of every call that writes the file, fixed for the whole build.
  WalkthroughKind kind;
  WalkthroughRules rules;
  std::vector<std::string> steps;
  std::vector<bool> passed;
  fs::path plan;
  PageAssetOutcome pictures;
  std::vector<std::string> touched;
  std::string current;
  std::string latest_usable;

  uint32_t verified() const { return static_cast<uint32_t>(std::count(passed.begin(), passed.end(), true)); }
  uint32_t total() const { return static_cast<uint32_t>(steps.size()); }
};

PageBuildOutcome failed_build(std::string summary, const std::vector<std::string>* touched = nullptr) {
  PageBuildOutcome failed;
  failed.status = "failed";
  failed.summary = std::move(summary);
  if (touched) failed.touched_files = *touched;
  return failed;
}

// The build's plan: the model asked to split the request into small steps.
asio::awaitable<void> plan_walkthrough(WalkthroughBuild& b) {
  thinking(b.ports, "planning the build: splitting it into small steps");
  json asked = repair_request(b.request.model, walkthrough_plan_system(b.kind),
                              "Build " + b.rules.kind_description + " for this request:\n" + b.request.task +
                                  "\n\nReturn the JSON plan only.",
                              0.4, 700);
  auto planning = b.ports.call_model(std::move(asked));
  auto plan_reply = co_await std::move(planning);
  b.steps = walkthrough_plan_steps(plan_reply ? model_reply_text(*plan_reply) : "", b.kind);
  thinking(b.ports, fmt::format("Plan: {} steps. Building each one and checking it works before moving on.",
                                b.steps.size()));
}

// Step i of the plan: a later step of a large live page or game edits one region in place, and
// when that does not land one whole-file attempt follows; other steps get three whole-file
// attempts. The build's ending when the step stops it.
asio::awaitable<std::optional<PageBuildOutcome>> build_step(WalkthroughBuild& b, size_t i) {
  WebRepairPorts& ports = b.ports;
  const PageBuildRequest& request = b.request;
  const size_t n = i + 1;
  thinking(ports, fmt::format("Step {}/{}: {}", n, b.steps.size(), text::utf8_prefix_chars(b.steps[i], 90)));
  const StepContext step{.request = request,
                         .rules = b.rules,
                         .file_name = b.file_name,
                         .manifest = b.pictures.manifest,
                         .n = n,
                         .total = b.steps.size(),
                         .text = b.steps[i],
                         .html_target = b.html_target};
  uint32_t attempts = 3;
  if (i > 0 && has_html_or_htm_extension(request.target) &&
      prefers_targeted_step_edit(b.current, request.expect_canvas || request.is_game)) {
    auto editing = targeted_step(ports, step, b.current);
    const bool landed = co_await std::move(editing);
    if (landed) {
      b.passed[i] = true;
      // The plan the panel follows is the build's record of its steps: one that cannot be
      // updated ends the build with the store's message.
      if (Status saved = save_plan(ports, b.plan, b.steps, b.passed, i); !saved)
        co_return failed_build(saved.error().message, &b.touched);
      co_return std::nullopt;
    }
    thinking(ports, "Targeted step edit did not land; falling back to bounded whole-file step attempt.");
    attempts = 1;
  }
  auto attempting = whole_file_step(ports, step, attempts, b.current, b.latest_usable, b.touched);
  const StepAttempts tried = co_await std::move(attempting);
  if (tried.write_failure) co_return failed_build(*tried.write_failure);
  const bool settled = tried.settled, verified = tried.verified;
  const std::string& note = tried.note;
  if (i == 0 && settled && b.html_target && !b.rules.three_step1.empty() && !text::trim(b.current).empty() &&
      !cancelled(ports)) {
    auto comparing = best_of_two_first_step(ports, step, b.current);
    co_await std::move(comparing);
  }
  if (verified) {
    b.passed[i] = true;
    if (Status saved = save_plan(ports, b.plan, b.steps, b.passed, i); !saved)
      co_return failed_build(saved.error().message, &b.touched);
  }
  // A step that did not settle leaves the last working page on disk for the next step.
  if (!settled && !b.current.empty()) (void)write_text(request.target, b.current);
  if (!settled && b.current.empty()) {
    if (!b.latest_usable.empty()) (void)write_text(request.target, b.latest_usable);
    co_return failed_build(note.empty() ? "incremental build could not produce a working first step" : note,
                           &b.touched);
  }
  co_return std::nullopt;
}

// The plan's steps in order, each checked for a cancel and the budget first: the build's ending
// when one stops it.
asio::awaitable<std::optional<PageBuildOutcome>> build_steps(WalkthroughBuild& b) {
  for (size_t i = 0; i < b.steps.size(); ++i) {
    if (cancelled(b.ports)) {
      PageBuildOutcome out{.status = "cancelled", .summary = "build cancelled by the user"};
      co_return out;
    }
    if (std::optional<std::string> stop =
            budget_stop(b.request, b.ports.clock->steady_now(), b.started, b.latest_usable, b.touched))
      co_return failed_build(std::move(*stop), &b.touched);
    auto stepping = build_step(b, i);
    std::optional<PageBuildOutcome> stopped = co_await std::move(stepping);
    if (stopped) co_return stopped;
  }
  co_return std::nullopt;
}

// What the convergence gates left of the page: whether a control still does nothing, the walk's
// note and the repairs made.
struct Converged {
  bool dead_controls = false;
  std::string walk_note;
  std::vector<std::string> walk_repairs;
};

// The built page through the request self-check and the contract pre-repair, a game's behaviour
// and playability rounds, a live scene's visual review, and a page's walkthrough repair: the
// build's ending when the budget stops it.
asio::awaitable<std::variant<Converged, PageBuildOutcome>> converge_page(WalkthroughBuild& b) {
  WebRepairPorts& ports = b.ports;
  const PageBuildRequest& request = b.request;
  WalkthroughGateInput gates{
      .task = request.task,
      .model = request.model,
      .target = request.target,
      .is_game = request.is_game,
      .realtime_3d = request.expect_canvas,
      .verified_2d = request.verified_2d,
      .html_target = b.html_target,
      .started = b.started,
      .budget = request.budget,
      .repair_limit = request.walk_repair_limit,
      .asset_manifest = b.pictures.manifest,
      .walk_repair_blocks = b.rules.verified_2d + b.rules.behavior_contract + b.rules.js_runtime,
      .touched_files = &b.touched};
  co_await run_request_self_check(ports, gates, b.current);
  co_await run_contract_pre_repair(ports, gates, b.current);
  // The last text a step or gate left usable: what the budget stops and a failed gate put back.
  b.latest_usable = b.current;
  gates.latest_usable = b.latest_usable;
  Converged converged;
  ConvergenceInput converging{.task = request.task,
                              .model = request.model,
                              .target = request.target,
                              .is_game = request.is_game,
                              .realtime_3d = request.expect_canvas,
                              .verified_2d = request.verified_2d,
                              .started = b.started,
                              .budget = request.budget,
                              .touched_files = &b.touched,
                              .repairs = &converged.walk_repairs,
                              .rule_blocks = b.rules.three_import + b.rules.game_requirements +
                                             b.rules.verified_2d + b.rules.behavior_contract,
                              .step_blocks = std::vector<std::string>{b.rules.three_import, b.rules.game_requirements,
                                                                      b.rules.behavior_contract}};
  auto stopped_at = [&b](std::string summary) {
    PageBuildOutcome failed = failed_build(std::move(summary), &b.touched);
    failed.steps_verified = b.verified();
    failed.steps_total = b.total();
    return failed;
  };
  if (request.is_game && !cancelled(ports)) {
    co_await run_behavior_rounds(ports, converging, b.current);
    co_await run_playability_rounds(ports, converging, b.current);
  }
  if (request.expect_canvas && !cancelled(ports)) {
    auto reviewing = run_visual_review(ports, converging, b.current, b.latest_usable);
    std::optional<std::string> stopped = co_await std::move(reviewing);
    if (stopped) co_return stopped_at(std::move(*stopped));
  }
  // A page that is not a game is walked like a user: a control that does nothing is repaired,
  // and one that still does nothing keeps the page from being done.
  if (!request.is_game && ports.has_walk() && !cancelled(ports)) {
    WalkthroughGateOutcome walked = co_await run_walkthrough_repair_rounds(ports, gates, b.current);
    if (walked.stopped) co_return stopped_at(std::move(*walked.stopped));
    converged.dead_controls = walked.walked && !walked.controls_work;
    converged.walk_note = std::move(walked.note);
    for (auto& r : walked.repairs) converged.walk_repairs.push_back(std::move(r));
  }
  co_return std::move(converged);
}

// The converged page through the exit gate, the fallback after a refused gate and a game's final
// gate; its status lowered for dead controls and for steps that did not all verify.
asio::awaitable<PageBuildOutcome> finish_walkthrough(WalkthroughBuild& b, Converged converged) {
  WebRepairPorts& ports = b.ports;
  const PageBuildRequest& request = b.request;
  const uint32_t verified = b.verified();
  std::string built = walkthrough_result_text(b.file_name, verified, b.total(),
                                              read_text(request.target).value_or(b.current).size());
  if (!converged.walk_note.empty()) built += "\n" + converged.walk_note;
  // A game played by the playability rounds goes straight to the exit gate.
  auto finishing =
      finish_page_build(ports, request, built, std::move(converged.walk_repairs), !request.is_game);
  PageBuildOutcome out = co_await std::move(finishing);
  auto recovering = after_gate_failure(ports, request, built, b.current, out);
  co_await std::move(recovering);
  // A game that passed the exit gate is rendered once more on its live canvas and played.
  auto final_gate = final_game_gate(ports, request, built, out);
  co_await std::move(final_gate);
  if (out.status == "done" && converged.dead_controls) out.status = "partial";
  if (out.status == "done" || (out.status == "partial" && !out.gate_failure))
    thinking(ports, fmt::format("✓ built {} in {} steps ({} bytes)", b.file_name, b.steps.size(),
                                read_text(request.target).value_or(b.current).size()));
  out.steps_verified = verified;
  out.steps_total = b.total();
  for (const auto& t : b.touched)
    if (std::find(out.touched_files.begin(), out.touched_files.end(), t) == out.touched_files.end())
      out.touched_files.push_back(t);
  // A walkthrough whose steps did not all verify is not done.
  if (out.status == "done" && verified < b.steps.size()) out.status = "partial";
  co_return out;
}

}  // namespace

asio::awaitable<PageBuildOutcome> run_walkthrough_build(WebRepairPorts& ports,
                                                        const PageBuildRequest& request) {
  WalkthroughBuild b{.ports = ports, .request = request, .started = ports.clock->steady_now()};
  if (text::trim(request.model).empty())
    co_return failed_build(page_io::no_model_configured_error("Operator"));
  b.file_name = request.target.filename().string();
  const std::string extension = text::ascii_lower(request.target.extension().string());
  b.html_target = extension == ".html" || extension == ".htm";
  b.kind = walkthrough_kind(request.target, request.is_game, request.expect_canvas, request.game_3d,
                            request.verified_2d, request.interactive_app, request.task);
  b.kind.three_umd_script =
      verify::three_umd_script(verify::three_cdn(ports.env ? *ports.env : ProcessEnv::instance()),
                               verify::pinned_three_dir(verify::built_modules_dir()));
  b.rules = walkthrough_rules(b.kind, request.target);
  auto planning = plan_walkthrough(b);
  co_await std::move(planning);
  auto preparing = prepare_target(ports, request);
  std::optional<std::string> unprepared = co_await std::move(preparing);
  if (unprepared) co_return failed_build(std::move(*unprepared));
  b.plan = walkthrough_plan_path(request.target);
  b.passed.assign(b.steps.size(), false);
  // The plan the panel follows must be on disk before anything is built.
  if (Status saved = save_plan(ports, b.plan, b.steps, b.passed, std::nullopt); !saved)
    co_return failed_build(saved.error().message);
  // Pictures made for the page before its first step; the steps are told which files exist.
  auto picturing = page_pictures(ports, request);
  b.pictures = co_await std::move(picturing);
  b.touched = b.pictures.written;
  if (b.pictures.failure) co_return failed_build(*b.pictures.failure, &b.touched);
  auto stepping = build_steps(b);
  std::optional<PageBuildOutcome> stopped = co_await std::move(stepping);
  if (stopped) co_return std::move(*stopped);
  if (text::trim(b.current).empty()) co_return failed_build("incremental build produced no file");
  auto converging = converge_page(b);
  std::variant<Converged, PageBuildOutcome> converged = co_await std::move(converging);
  if (auto* ended = std::get_if<PageBuildOutcome>(&converged)) co_return std::move(*ended);
  auto finishing = finish_walkthrough(b, std::move(std::get<Converged>(converged)));
  co_return co_await std::move(finishing);
}

}  // namespace sivo::operator_::builder

#include "operator/entry/final_status_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "operator/builder/artifact_build.h"
#include "operator/builder/node_kernel_ports.h"
#include "operator/kernel/kernel_text.h"
#include "operator/kernel/ship_gate_verdict.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_context.h"
#include "operator/text/exact_content_check.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 11> kNonCodeFloorExtensions = {
    "txt", "md", "json", "csv", "log", "yaml", "yml", "toml", "ini", "xml", "rst"};
// A summary that says why the run is not finished: a check it failed, a build that did not
// converge, a contract not met. No rescue overrides it.
constexpr std::array<std::string_view, 17> kStoppedShortReasons = {
    "could not create", "could not build",   "no tracked file", "failing",        "behavior",
    "interactivity",    "contract",          "keep building",   "keep repairing", "still converging",
    "missing ",         "rolled back",       "did not converge", "validation failed", "could not complete",
    "tests fail",       "test failure"};
constexpr std::array<std::string_view, 7> kPlainTextExtensions = {"txt", "md",   "markdown", "rst",
                                                                  "org", "text", "log"};
constexpr size_t kPlayTestReasonMaxBytes = 300;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string lower_extension(const std::string& path) {
  const std::string ext = fs::path(path).extension().string();
  return ext.empty() ? std::string() : text::ascii_lower(ext.substr(1));
}

std::string name_of(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return name.empty() ? path : name;
}

bool is_page_path(const std::string& path) {
  const std::string lower = text::ascii_lower(path);
  return lower.ends_with(".html") || lower.ends_with(".htm");
}

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : std::string(sep)) + i;
  return out;
}

// A requested file as it lies on disk: an absolute one as named, else the changed file of the
// same name, else the one in the project folder.
std::optional<std::string> requested_on_disk(const FinalStatusInputs& inputs, const OperatorResult& result,
                                             const std::string& requested) {
  if (fs::path(requested).is_absolute()) return requested;
  const std::string wanted = text::ascii_lower(name_of(requested));
  for (const auto& f : result.files_changed)
    if (text::ascii_lower(name_of(f)) == wanted) return f;
  if (!inputs.project_folder.empty()) return (inputs.project_folder / requested).lexically_normal().string();
  return std::nullopt;
}

// This run wrote the file and the write changed it: it is among the run's writes, and it is not
// the file that was there before the run, unchanged.
bool written_by_this_run(const FinalStatusInputs& inputs, const std::string& path) {
  const std::string key = normalized_path_key(path);
  const bool recorded = std::ranges::any_of(
      inputs.run_writes, [&](const std::string& w) { return normalized_path_key(w) == key; });
  if (!recorded) return false;
  const auto before = inputs.measures_before_run.find(key);
  return before == inputs.measures_before_run.end() || file_measure(path) != before->second;
}

// The page the game request is about: the first requested page, else the first changed page.
std::optional<std::string> game_page(const FinalStatusInputs& inputs, const OperatorResult& result) {
  for (const auto& r : inputs.requested_files)
    if (is_page_path(r)) return requested_on_disk(inputs, result, r).value_or(r);
  for (const auto& f : result.files_changed)
    if (is_page_path(f)) return f;
  return std::nullopt;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

bool says_why_not_finished(std::string_view summary) {
  const std::string lower = text::ascii_lower(summary);
  return std::ranges::any_of(kStoppedShortReasons, [&](std::string_view p) { return contains(lower, p); });
}

// The request names a test file ("test_x.py", "x_test.py"): its Python is finished only when the
// tests pass, compiling is not enough.
bool request_names_test_file(std::string_view request) {
  for (std::string_view word : text::split_whitespace(request)) {
    while (!word.empty() && std::string_view("\"'`,;:()").find(word.back()) != std::string_view::npos)
      word.remove_suffix(1);
    const std::string name = text::ascii_lower(fs::path(std::string(word)).filename().string());
    if (name.ends_with(".py") && (name.starts_with("test_") || name.ends_with("_test.py"))) return true;
  }
  return false;
}

// An "incomplete" run whose page renders cleanly is finished, unless its summary says why not.
asio::awaitable<void> page_render_rescue(const FinalStatusInputs& inputs, const FinalStatusChecks& checks,
                                         OperatorResult& result) {
  if (result.status != "incomplete" || result.files_changed.empty() || inputs.makes_game || !checks.render)
    co_return;
  if (says_why_not_finished(result.summary)) co_return;
  const auto page = std::ranges::find_if(result.files_changed, is_page_path);
  if (page == result.files_changed.end() || !is_regular_file(*page)) co_return;
  auto rendering = checks.render(fs::path(*page));
  const verify::Verdict render = co_await std::move(rendering);
  if (!render.passed()) co_return;
  result.status = "done";
  result.summary = "Built and verified the page - it renders cleanly with no console errors. " +
                   trimmed(result.summary);
}

// A run that stopped short whose requested files are all there with real content, written by this
// run (and for Python files compiling or passing their tests), is finished; one whose files were
// already there and that this run did not change is only "partial".
asio::awaitable<void> verified_artifact_floor(const FinalStatusInputs& inputs, const FinalStatusChecks& checks,
                                              OperatorResult& result) {
  static constexpr std::array<std::string_view, 4> kShortOf = {"needs-input", "incomplete", "error", "failed"};
  // A run whose summary says why it is not finished (a check it failed among them) is not lifted
  // by files that merely compile or hold content.
  if (std::ranges::find(kShortOf, result.status) == kShortOf.end() || result.files_changed.empty() ||
      says_why_not_finished(result.summary))
    co_return;
  std::vector<std::string> resolved;
  for (const auto& r : inputs.requested_files) {
    const std::string wanted = text::ascii_lower(name_of(r));
    const auto entry = std::ranges::find_if(result.files_changed, [&](const std::string& f) {
      return text::ascii_lower(name_of(f)) == wanted;
    });
    if (entry == result.files_changed.end() || !is_regular_file(*entry)) break;
    resolved.push_back(*entry);
  }
  const bool resolved_all = !inputs.requested_files.empty() && resolved.size() == inputs.requested_files.size();
  const bool all_py = std::ranges::all_of(
      resolved, [](const std::string& f) { return text::ascii_lower(f).ends_with(".py"); });
  const bool has_test = request_names_test_file(inputs.request) || std::ranges::any_of(resolved, [](const std::string& f) {
    const std::string n = text::ascii_lower(name_of(f));
    return n.starts_with("test_") || n.ends_with("_test.py");
  });
  std::vector<std::string> names;
  for (const auto& f : resolved) names.push_back(name_of(f));
  const std::string old_status = result.status;
  if (!(resolved_all && all_py && !resolved.empty()))
    log::out(fmt::format("[FloorDecline] status={} declared={} resolved={} all_found={} all_py={} task_head={}",
                         old_status, inputs.requested_files.size(), resolved.size(), resolved_all, all_py,
                         text::utf8_prefix_chars(inputs.request, 60)));
  if (!resolved_all || resolved.empty()) co_return;

  if (!all_py) {
    const bool kinds = std::ranges::all_of(resolved, [](const std::string& f) {
      return std::ranges::find(kNonCodeFloorExtensions, lower_extension(f)) != kNonCodeFloorExtensions.end();
    });
    const bool filled = std::ranges::all_of(resolved, [](const std::string& f) { return file_measure(f).has_value(); });
    if (!kinds || !filled || verify_exact_content_file(inputs.request, result.files_changed)) co_return;
  } else {
    bool verify_ok = true;
    if (has_test) {
      const fs::path folder = fs::path(resolved.front()).parent_path();
      verify_ok = false;
      if (!folder.empty() && checks.run_tests) {
        auto testing = checks.run_tests(folder);
        const std::pair<bool, std::string> ran = co_await std::move(testing);
        verify_ok = ran.first;
      }
    } else {
      for (const auto& f : resolved) {
        std::string report;
        if (checks.compile_python) {
          auto compiling = checks.compile_python(fs::path(f));
          std::string compiled = co_await std::move(compiling);
          report = std::move(compiled);
        }
        if (!contains(report, "Syntax OK")) {
          verify_ok = false;
          break;
        }
      }
    }
    if (!verify_ok) {
      std::string quoted;
      for (const auto& f : resolved) quoted += (quoted.empty() ? "\"" : ", \"") + f + "\"";
      log::out(fmt::format("[FloorDecline] resolved+py but verify FAILED (has_test={}) — files=[{}]", has_test,
                           quoted));
      co_return;
    }
  }
  // Only what this run wrote lifts it: a requested file that was already there, unchanged, shows
  // nothing of this run's work.
  std::vector<std::string> untouched;
  for (const auto& f : resolved)
    if (!written_by_this_run(inputs, f)) untouched.push_back(name_of(f));
  if (!untouched.empty()) {
    log::out(fmt::format("[Operator] verified-artifact terminal floor: {} -> partial ({} not written by this run)",
                         old_status, joined(untouched, ", ")));
    result.status = "partial";
    result.summary = fmt::format(
        "not finished: {} {} on disk, but this run did not write {} - what is there was there before it "
        "started\n{}",
        joined(untouched, ", "), untouched.size() == 1 ? "is" : "are", untouched.size() == 1 ? "it" : "them",
        trimmed(result.summary));
    co_return;
  }
  result.status = "done";
  if (!all_py) {
    log::out(fmt::format("[Operator] verified-artifact terminal floor (non-code): {} -> done ({})", old_status,
                         joined(names, ", ")));
    result.summary = fmt::format(
        "created or updated: {}\ncontent check: passed - each file exists with real content, which is the whole "
        "of this task",
        joined(names, ", "));
  } else {
    log::out(fmt::format("[Operator] verified-artifact terminal floor: {} -> done ({} verified)", old_status,
                         joined(names, ", ")));
    result.summary =
        fmt::format("created or updated: {}\ncheck: passed ({})\nnote: the loop stalled after the work was "
                    "already correct",
                    joined(names, ", "), has_test ? "tests pass" : "compiles clean");
  }
}

// A "done" game is held to its play-test; ends the decision unless the game plays.
asio::awaitable<bool> game_play_test_gating(const FinalStatusInputs& inputs, const FinalStatusChecks& checks,
                                            OperatorResult& result, FinalStatusVerdict& verdict) {
  if (result.status != "done" || !inputs.makes_game) co_return false;
  const std::optional<std::string> page = game_page(inputs, result);
  if (!page) {
    result.status = "incomplete";
    result.summary = "page file: not produced for the game\n" + trimmed(result.summary);
    co_return true;
  }
  const std::string page_name = fs::path(*page).filename().empty() ? "the game" : name_of(*page);
  if (!is_regular_file(*page)) {
    result.status = "incomplete";
    result.summary = fmt::format("not done: {} is not on disk where the task asked for it ({})", page_name, *page);
    std::erase_if(result.files_changed, [](const std::string& f) { return !is_regular_file(f); });
    co_return true;
  }
  // Each awaited result initialises its own named value: g++ 12 may destroy the temporary of a
  // co_await expression twice when it is assigned.
  std::optional<PlayTestVerdict> played;
  if (checks.play_test) {
    auto playing = checks.play_test(fs::path(*page));
    PlayTestVerdict verdict_played = co_await std::move(playing);
    played = std::move(verdict_played);
  }
  if (played && played->verdict.passed() && played->evidence_played) {
    log::out("[Operator] game build verified by play-test: " + *page);
    const std::string lower = text::ascii_lower(result.summary);
    if (contains(lower, "honest partial") || contains(lower, "plateau") || contains(lower, "must be fixed") ||
        contains(lower, "did not reach a verified pass") || !contains(lower, "verified")) {
      std::string detail = kernel::describe_playtest_failures(played->verdict.detail);
      if (played->verdict.detail.empty() || text::trim(detail).empty() || detail == "the check did not pass" ||
          contains(detail, "=") || contains(detail, "playable ("))
        detail = "responded to its controls and the state changed";
      // The build's own account (its repairs, its gates) stays below the line that says it plays.
      result.summary = "play-test: passed - " + detail + "\n" + trimmed(result.summary);
    }
    co_return false;
  }
  const std::string reason = !played || text::trim(played->verdict.detail).empty()
                                 ? std::string("no play-test evidence was recorded")
                                 : played->verdict.detail;
  if (kernel::is_verifier_infrastructure_failure(reason)) {
    result.status = "partial";
    result.summary = fmt::format("play-test: could not run here - {}\n{}", reason, trimmed(result.summary));
    log::out(fmt::format("[Operator] game build: play-test unavailable ({}) -> partial, page kept", reason));
    co_return true;
  }
  verify::Verdict render = verify::Verdict::unjudged("no render check on this node");
  if (checks.render) {
    auto rendering = checks.render(fs::path(*page));
    verify::Verdict rendered = co_await std::move(rendering);
    render = std::move(rendered);
  }
  if (render.failed()) {
    result.status = "incomplete";
    result.summary = fmt::format("render: failed - {}\n{}", reason, trimmed(result.summary));
  } else {
    // The page opens; only its play is unconfirmed. What the play-test found is the verdict the
    // repair passes after the decision work from.
    std::string found = kernel::describe_playtest_failures(reason);
    result.status = "partial";
    result.summary = "render: passed\nplay-test: did not confirm it plays - " + found;
    if (found.size() > kPlayTestReasonMaxBytes) found = text::utf8_prefix_chars(found, kPlayTestReasonMaxBytes);
    while (found.size() > kPlayTestReasonMaxBytes) found.pop_back();
    verdict.play_test_unconfirmed = std::move(found);
  }
  log::out(fmt::format("[Operator] game build not verified by play-test -> {} ({})", result.status, reason));
  co_return true;
}

// Every file the request promised must be there: one missing makes a "done" run "incomplete"
// (nothing is made up in its place from the summary).
void promised_files(const FinalStatusInputs& inputs, OperatorResult& result) {
  if (result.status != "done") return;
  for (const auto& requested : inputs.requested_files) {
    const std::string wanted = text::ascii_lower(name_of(requested));
    const bool listed = std::ranges::any_of(result.files_changed, [&](const std::string& f) {
      return f == requested || text::ascii_lower(name_of(f)) == wanted;
    });
    const std::optional<std::string> on_disk = requested_on_disk(inputs, result, requested);
    if (listed || (on_disk && is_regular_file(*on_disk))) continue;
    result.status = "incomplete";
    if (std::ranges::find(kPlainTextExtensions, lower_extension(requested)) != kPlainTextExtensions.end())
      result.summary += fmt::format(
          "\n\nincomplete: the task required saving to {} and no write of it was recorded; the file was not made "
          "up from this summary",
          requested);
    else
      result.summary += fmt::format(
          "\n\nINCOMPLETE: the task required producing {}, but no real content was generated for it. Reporting "
          "honestly instead of writing a status message into a source/data file.",
          requested);
  }
}

}  // namespace

asio::awaitable<FinalStatusVerdict> decide_final_status(const FinalStatusInputs& inputs,
                                                        const FinalStatusChecks& checks, OperatorResult& result) {
  FinalStatusVerdict verdict;
  if (finalize_run_status(inputs, result)) co_return verdict;
  auto rescuing = page_render_rescue(inputs, checks, result);
  co_await std::move(rescuing);
  auto flooring = verified_artifact_floor(inputs, checks, result);
  co_await std::move(flooring);
  auto gating = game_play_test_gating(inputs, checks, result, verdict);
  const bool ended = co_await std::move(gating);
  if (ended) co_return verdict;
  if (result.status != "done") co_return verdict;
  promised_files(inputs, result);
  co_return verdict;
}

FinalStatusChecks node_final_status_checks(server::AppState& state, std::shared_ptr<OperatorServices> services,
                                           std::shared_ptr<RunContext> run) {
  FinalStatusChecks checks;
  // Each play also leaves the gameplay verifier's record on the run's panel.
  const builder::SharedBrowserChecks browser =
      builder::with_gameplay_records(builder::installed_browser_checks(*services), run);
  const std::shared_ptr<CancelToken> cancel = run->cancel_token();
  if (browser->has(builder::WebCheck::render))
    checks.render = [browser, run, cancel](fs::path page) -> asio::awaitable<verify::Verdict> {
      auto rendering = browser->render(std::move(page), false, false, run->core_request, run->run_id, cancel);
      verify::Verdict rendered = co_await std::move(rendering);
      co_return rendered;
    };
  if (browser->has(builder::WebCheck::gameplay))
    checks.play_test = [browser, cancel](fs::path page) -> asio::awaitable<PlayTestVerdict> {
      // A play of the page as it is now that this run already recorded, and that shows the game
      // answering to play, is the play-test: the page is not played again.
      if (browser->has(builder::WebCheck::gameplay_record))
        if (std::optional<nlohmann::json> record = browser->gameplay_record(page);
            record && kernel::behavior_probe_passed(*record))
          co_return PlayTestVerdict{.verdict = verify::Verdict::pass(), .evidence_played = true};
      auto playing = browser->gameplay(page, cancel);
      verify::Verdict verdict = co_await std::move(playing);
      PlayTestVerdict played{.verdict = std::move(verdict)};
      // A verifier that could not judge is named as such, so the decision reads it as one.
      if (played.verdict.not_judged()) played.verdict.detail = "verifier unavailable: " + played.verdict.detail;
      if (browser->has(builder::WebCheck::gameplay_record))
        if (std::optional<nlohmann::json> record = browser->gameplay_record(page))
          played.evidence_played = kernel::behavior_probe_passed(*record);
      co_return played;
    };
  // The code checks the run's builds use: the compile check on the blocking pool, the tests
  // through the run's own bash tool and its sandbox.
  const builder::BuildArtifactRequest no_build;
  kernel::KernelPorts ports;
  builder::add_code_check_ports(ports, builder::KernelPortsInputs{.state = state,
                                                                  .services = services,
                                                                  .run = run,
                                                                  .request = no_build,
                                                                  .model = {},
                                                                  .checks = browser});
  std::shared_ptr<kernel::CodeChecks> code = ports.code;
  checks.compile_python = [code](fs::path file) -> asio::awaitable<std::string> {
    auto compiling = code->compile_python(std::move(file));
    std::string report = co_await std::move(compiling);
    co_return report;
  };
  checks.run_tests = [code](fs::path folder) -> asio::awaitable<std::pair<bool, std::string>> {
    auto testing = code->code_task_harness(std::move(folder));
    std::pair<bool, std::string> ran = co_await std::move(testing);
    co_return ran;
  };
  return checks;
}

}  // namespace sivo::operator_

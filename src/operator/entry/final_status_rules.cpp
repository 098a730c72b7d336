#include "operator/entry/final_status_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "core/whole_file.h"
#include "operator/builder/artifact_build.h"
#include "operator/builder/node_kernel_ports.h"
#include "operator/entry/code_pipeline.h"
#include "operator/kernel/kernel_text.h"
#include "operator/kernel/ship_gate_verdict.h"
#include "operator/run/final_reply.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_context.h"
#include "operator/text/exact_content.h"
#include "operator/text/exact_content_check.h"
#include "operator/text/file_intent.h"
#include "operator/text/internal_systems.h"
#include "operator/text/path_forms.h"
#include "operator/text/reply_shapes.h"
#include "operator/verify/completion_checks.h"
#include "operator/verify/gate_texts.h"
#include "operator/verify/site_finalize.h"
#include "operator/run/dispatch.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 11> kNonCodeFloorExtensions = {
    "txt", "md", "json", "csv", "log", "yaml", "yml", "toml", "ini", "xml", "rst"};
// A summary that says why the run is not finished: a check it failed, a build that did not
// converge, a contract not met. No rescue overrides it.
// The last two are the build loop's own stops at its limits and on a repeated call: a page that
// renders is not lifted to "done" over them (a page whose button does nothing renders cleanly).
constexpr std::array<std::string_view, 19> kStoppedShortReasons = {
    "could not create", "could not build",   "no tracked file", "failing",        "behavior",
    "interactivity",    "contract",          "keep building",   "keep repairing", "still converging",
    "missing ",         "rolled back",       "did not converge", "validation failed", "could not complete",
    "tests fail",       "test failure",      "without a verified finish",
    "nothing is claimed done"};
constexpr std::array<std::string_view, 7> kPlainTextExtensions = {"txt", "md",   "markdown", "rst",
                                                                  "org", "text", "log"};
constexpr size_t kPlayTestReasonMaxBytes = 300;

using sivo::text::contains;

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
  if (result.status != "incomplete" || result.files_changed.empty() || inputs.makes_game ||
      !checks.has_render())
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
      if (!folder.empty() && checks.has_run_tests()) {
        auto testing = checks.run_tests(folder);
        const std::pair<bool, std::string> ran = co_await std::move(testing);
        verify_ok = ran.first;
      }
    } else {
      for (const auto& f : resolved) {
        std::string report;
        if (checks.has_compile_python()) {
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

// A game run that stopped short whose page this run wrote and that plays in a real browser is
// finished; one that opens and responds but whose play was not confirmed is "partial". A summary
// that says why the run is not finished, or a page this run did not write, lifts nothing.
asio::awaitable<void> standalone_game_rescue(const FinalStatusInputs& inputs, const FinalStatusChecks& checks,
                                             OperatorResult& result) {
  if (result.status == "done" || !inputs.makes_game || result.files_changed.empty() ||
      !checks.has_play_test() || says_why_not_finished(result.summary))
    co_return;
  const std::optional<std::string> page = game_page(inputs, result);
  if (!page || !is_regular_file(*page) || !written_by_this_run(inputs, *page)) co_return;
  const std::string page_name = fs::path(*page).filename().empty() ? "index.html" : name_of(*page);
  auto playing = checks.play_test(fs::path(*page));
  const PlayTestVerdict played = co_await std::move(playing);
  if (played.verdict.passed() && played.evidence_played) {
    log::out("[Operator] standalone game rescue: verified playable -> done (" + *page + ")");
    result.status = "done";
    result.summary = page_name + ": written\nplay-test: passed in a real browser";
  } else if (verify::is_advisory_gameplay_failure(played.verdict.detail)) {
    log::out("[Operator] standalone game rescue: renders+responds, gameplay unconfirmed -> partial (" + *page + ")");
    result.status = "partial";
    verify::record_site_finalize_event(inputs.site_records, inputs.run_id, verify::kPlayTest, *page, false);
    result.summary = page_name + ": written, opens and responds\nplay-test: did not confirm sustained gameplay";
  }
}

// A run that stopped short whose requested output is on disk with exactly the content the request
// demanded is finished: the proof is the file itself. A run that was asked for passing tests and
// reports a failure, one whose summary says why it is not finished, and a change to source whose
// only proof is that a file exists are left as they were.
void exact_output_promotion(const FinalStatusInputs& inputs, OperatorResult& result) {
  if (result.status == "done") return;
  const std::string r = text::ascii_lower(inputs.request);
  const std::string s = text::ascii_lower(result.summary);
  const bool tests_required = contains(r, "test") && (contains(r, "must pass") || contains(r, "tests pass") ||
                                                      contains(r, "passing test") || contains(r, "that pass"));
  const bool tests_failed = contains(s, "failed") || contains(s, "test failure") || contains(s, "assertion") ||
                            (contains(s, "pytest") && contains(s, "fail"));
  if (tests_required && tests_failed) return;
  if (result.status != "error" && result.status != "needs-input" && result.status != "incomplete") return;
  if (says_why_not_finished(result.summary)) return;
  const std::optional<ExactContentTarget> proof =
      verify_exact_content_file(inputs.request, result.files_changed, ExactContentPlaces{.home = inputs.home});
  if (!proof) return;
  if (inputs.code_task && proof->expected.empty()) {
    log::out(fmt::format("[Operator] finalize: leaving status `{}` alone - the only proof is that {} exists, and "
                         "for a change to source the change itself is the deliverable",
                         result.status, proof->target));
    return;
  }
  std::vector<std::string> paths;
  for (const auto& requested : inputs.requested_files)
    if (std::optional<std::string> path = requested_on_disk(inputs, result, requested)) paths.push_back(*path);
  if (paths.empty())
    for (const auto& mention : extract_path_mentions_trimmed(inputs.request))
      paths.push_back(inputs.home.empty() ? mention : expand_home_path(mention, inputs.home));
  // Only files the request may write are listed: not a folder, nor a test file it only names.
  std::erase_if(paths, [&](const std::string& p) {
    return !is_regular_file(p) || is_unrequested_test_file(inputs.request, p);
  });
  if (paths.empty()) paths.push_back(proof->target);
  for (const auto& path : paths) {
    if (!is_regular_file(path)) continue;
    std::error_code ec;
    const fs::path made_absolute = fs::absolute(fs::path(path), ec);
    const std::string absolute = (ec ? fs::path(path) : made_absolute).lexically_normal().string();
    const std::string key = normalized_path_key(absolute);
    if (std::ranges::none_of(result.files_changed,
                             [&](const std::string& f) { return normalized_path_key(f) == key; }))
      result.files_changed.push_back(absolute);
  }
  const std::string line =
      proof->expected.empty()
          ? fmt::format("Verified requested output contract for {}.", proof->target)
          : fmt::format("Verified requested output contract for {}: exact content matched ({} byte(s)).",
                        proof->target, proof->expected.size());
  log::out(fmt::format("[Operator] finalize: exact output contract proven -> done (was {})", result.status));
  result.summary = fmt::format(
      "{} Earlier terminal status was `{}` but the requested artifact proof passes, so the public status now "
      "follows the proof object.",
      line, result.status);
  result.status = "done";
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
  if (checks.has_play_test()) {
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
    verify::record_site_finalize_event(inputs.site_records, inputs.run_id, verify::kPlayTest, *page, false);
    result.summary = fmt::format("play-test: could not run here - {}\n{}", reason, trimmed(result.summary));
    log::out(fmt::format("[Operator] game build: play-test unavailable ({}) -> partial, page kept", reason));
    co_return true;
  }
  verify::Verdict render = verify::Verdict::unjudged("no render check on this node");
  if (checks.has_render()) {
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


bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool has_html_extension(const std::string& path) {
  const std::string ext = lower_extension(path);
  return ext == "html" || ext == "htm" || ext == "xhtml";
}

// A file that exists and is a regular file; a folder of that name is not a deliverable.
bool exists_as_file(const std::string& path) { return is_regular_file(path); }

// Each requested deliverable is what its name promises: a page is a page, a report is text and
// not a page, JSON parses (as an object when the request asks for one), and a file the request
// gave an exact text holds that text; and the output files the request asked for were written.
// The first that is not gives the message.
std::optional<std::string> deliverable_type_failure(const FinalStatusInputs& inputs, const OperatorResult& result) {
  std::vector<std::pair<std::string, std::string>> on_disk;  // as requested, where it lies
  for (const auto& r : inputs.requested_files)
    if (std::optional<std::string> path = requested_on_disk(inputs, result, r); path && exists_as_file(*path))
      on_disk.emplace_back(r, *path);
  for (const auto& [requested, path] : on_disk) {
    if (!has_html_extension(requested)) continue;
    const std::optional<std::string> text = read_whole_file(path);
    if (!text) return fmt::format("HTML deliverable {} exists but could not be read for type verification.", requested);
    if (!looks_like_html(*text))
      return fmt::format(
          "HTML deliverable {} is not a real HTML document (status/prose dumps in .html are not valid artifacts).",
          requested);
  }
  if (const std::optional<std::string> named = extract_path_mentions(inputs.request)) {
    if (const std::optional<std::string> raw = extract_exact_content(inputs.request)) {
      const std::optional<std::string> cut = trim_trailing_instructions(*raw);
      const std::string literal = cut && *cut != *raw ? *cut : *raw;
      const std::string path = inputs.home.empty() ? *named : expand_home_path(*named, inputs.home);
      const bool listed = std::ranges::any_of(result.files_changed, [&](const std::string& f) {
        return f == path || text::ascii_lower(f) == text::ascii_lower(path);
      });
      if (!has_html_extension(path) && (exists_as_file(path) || listed) && !file_matches_content(path, literal))
        return fmt::format(
            "Exact-text deliverable {} does not match the requested literal ({} byte(s)); status cannot be done "
            "until the file content matches the user's exact contract.",
            path, literal.size());
    }
  }
  static constexpr std::array<std::string_view, 9> kTextReports = {"txt", "text", "md",  "markdown", "mdx",
                                                                   "rst", "adoc", "org", "log"};
  for (const auto& [requested, path] : on_disk) {
    if (has_html_extension(requested) ||
        std::ranges::find(kTextReports, lower_extension(requested)) == kTextReports.end())
      continue;
    const std::optional<std::string> text = read_whole_file(path);
    if (!text) return fmt::format("Text deliverable {} exists but could not be read for type verification.", requested);
    if (looks_like_html(*text))
      return fmt::format(
          "Text/Markdown deliverable {} contains a full HTML document; the requested path/type must be honored "
          "instead of writing a web page into a text report.",
          requested);
  }
  const bool wants_object = contains(text::ascii_lower(inputs.request), "object");
  for (const auto& [requested, path] : on_disk) {
    if (lower_extension(requested) != "json") continue;
    const std::optional<std::string> text = read_whole_file(path);
    if (!text) return fmt::format("JSON deliverable {} exists but could not be read for type verification.", requested);
    const Result<nlohmann::json> parsed = parse_json(*text);
    if (!parsed)
      return fmt::format(
          "JSON deliverable {} is not valid JSON; status/prose/HTML dumps cannot satisfy a structured data artifact.",
          requested);
    if (wants_object && !parsed->is_object())
      return fmt::format("JSON deliverable {} is valid JSON but not an object as requested.", requested);
  }
  // A run asked to change files that recorded no write, or wrote none of the files it was asked
  // for, or wrote a page whose own links lead nowhere, is not done whatever it says. Where nothing
  // read the request, only one that names files is held to them: a question or a one-tool action
  // ("what is the editor's status?", "add a calendar event") writes nothing and is done for it.
  if (inputs.request_read && !inputs.saved_a_project &&
      (inputs.request_read->changes_files != Tristate::unknown ||
       !requested_output_names(inputs.core_request, *inputs.request_read).empty()))
    return check_output_files_written(inputs.core_request, *inputs.request_read, result.files_changed, false,
                                      inputs.strict_artifact_gate);
  return std::nullopt;
}

// The local files a page refers to (links, scripts, stylesheets, pictures) that are not beside it.
// Addresses with a scheme, protocol-relative ones, in-page anchors and inline data are not local.
std::vector<std::string> missing_local_assets(const std::string& page, const std::string& text) {
  std::set<std::string> missing;
  const fs::path folder = fs::path(page).parent_path();
  for (const auto& reference : verify::attribute_and_css_references(text)) {
    const std::string ref = verify::clean_asset_reference(reference);
    if (ref.empty() || ref.starts_with("/") || ref.starts_with("data:") || ref.starts_with("\\") ||
        contains(ref, "://") || contains(ref, "{") || contains(ref, "$"))
      continue;
    const size_t colon = ref.find(':');
    if (colon != std::string::npos && ref.find('/') > colon) continue;  // mailto:, tel:, javascript:
    std::error_code ec;
    if (!fs::exists(folder / ref, ec)) missing.insert(ref);
  }
  return {missing.begin(), missing.end()};
}

// A finished page that links to files that were never made cannot work: the first such page
// makes the run "incomplete".
void missing_page_assets(OperatorResult& result) {
  if (result.status != "done") return;
  for (const auto& f : result.files_changed) {
    if (!has_html_extension(f) || !exists_as_file(f)) continue;
    const std::optional<std::string> text = read_whole_file(f);
    if (!text) continue;
    const std::vector<std::string> missing = missing_local_assets(f, *text);
    if (missing.empty()) continue;
    const std::string name = name_of(f);
    const std::string list = joined(missing, ", ");
    result.status = "incomplete";
    result.summary = fmt::format(
        "incomplete: {} links to file(s) that were never created ({})\nthe page cannot work without them - its own "
        "links would 404",
        name, list);
    log::out(fmt::format("[Operator] 860 honesty floor: {} references missing local asset(s) [{}] -> status=incomplete",
                         name, list));
    return;
  }
}

// A "done" run does not keep a summary worded as if it stopped part-way: the run card (its files
// and checks) says what was done instead.
void summary_coherence(const FinalStatusInputs& inputs, OperatorResult& result) {
  if (result.status != "done") return;
  static constexpr std::array<std::string_view, 6> kPartialWording = {
      "partly done",        "stopped before", "still converging", "not fully verified",
      "before claiming full completion", "remaining work is called out"};
  const std::string lower = text::ascii_lower(result.summary);
  if (std::ranges::none_of(kPartialWording, [&](std::string_view p) { return contains(lower, p); })) return;
  std::optional<nlohmann::json> report;
  if (inputs.stored_reports) report = inputs.stored_reports->get(inputs.account_id, result.summary);
  // The checks this run started on its delivered pages and could not run stay on the card as open.
  std::vector<std::string> unran;
  if (inputs.site_records) {
    const uint64_t task = verify::site_finalize_task_key(inputs.run_id);
    for (const auto& r : unran_checks_of_delivered_files(inputs.site_records->records_for_task(task),
                                                         result.files_changed))
      unran.push_back(r.kind);
  }
  VerificationSummary card = collect_verification_lines("", result.files_changed, report, unran);
  const std::string rendered = trimmed(render_verification_summary(card, true));
  // A check's verified line leading the summary (the one that made the run "done") stays on top:
  // only the words below it are what the run said before the check.
  std::string verified;
  if (result.summary.starts_with("Verified ")) verified = result.summary.substr(0, result.summary.find("\n\n"));
  if (!rendered.empty()) result.summary = verified.empty() ? rendered : verified + "\n\n" + rendered;
  log::out("[Operator] status/summary coherence: replaced a partial-worded summary on a done run with the run card");
}

// An answer that needs no follow-up loses a closing offer to try it or say what to change; any
// other closing question, or an answer that is one question, stays.
void cut_follow_up_question(const FinalStatusInputs& inputs, OperatorResult& result) {
  if (result.status != "done" || !inputs.cut_follow_up_question) return;
  std::string t = result.summary;
  while (!t.empty() && is_space(t.back())) t.pop_back();
  result.summary = t;
  if (!t.ends_with('?')) return;
  const std::string_view body(t.data(), t.size() - 1);
  size_t mark = std::string_view::npos;
  for (size_t i = body.size(); i-- > 0;)
    if ((body[i] == '.' || body[i] == '!' || body[i] == '?') && i + 1 < body.size() &&
        is_space(body[i + 1])) {
      mark = i;
      break;
    }
  if (mark == std::string_view::npos) return;
  const std::string tail = text::ascii_lower(text::trim(std::string_view(t).substr(mark + 1)));
  static constexpr std::array<std::string_view, 8> kOffers = {
      "give it a go", "give it a try",     "try it",           "tell me what you",
      "what you'd tweak", "what you'd change", "what you think", "let me know"};
  if (std::ranges::none_of(kOffers, [&](std::string_view o) { return contains(tail, o); })) return;
  t.resize(mark + 1);
  while (!t.empty() && is_space(t.back())) t.pop_back();
  result.summary = t;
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
  auto game_rescuing = standalone_game_rescue(inputs, checks, result);
  co_await std::move(game_rescuing);
  auto gating = game_play_test_gating(inputs, checks, result, verdict);
  const bool ended = co_await std::move(gating);
  if (ended) co_return verdict;
  exact_output_promotion(inputs, result);
  if (result.status != "done") co_return verdict;
  if (const std::optional<std::string> failure = deliverable_type_failure(inputs, result)) {
    log::out("[Operator] finalize: a deliverable check failed -> incomplete (" + *failure + ")");
    result.status = "incomplete";
    result.summary = fmt::format("INCOMPLETE: {}\n\n{}", *failure, trimmed(result.summary));
    co_return verdict;
  }
  promised_files(inputs, result);
  missing_page_assets(result);
  summary_coherence(inputs, result);
  cut_follow_up_question(inputs, result);
  co_return verdict;
}

// A check the node lacks: its `has_` answers false, so the decision never asks it.
asio::awaitable<verify::Verdict> FinalStatusChecks::render(fs::path) const {
  co_return verify::Verdict::unjudged("no render check on this node");
}
asio::awaitable<PlayTestVerdict> FinalStatusChecks::play_test(fs::path) const {
  co_return PlayTestVerdict{.verdict = verify::Verdict::unjudged("no play-test on this node")};
}
asio::awaitable<std::string> FinalStatusChecks::compile_python(fs::path) const {
  co_return "no compile check on this node";
}
asio::awaitable<std::pair<bool, std::string>> FinalStatusChecks::run_tests(fs::path) const {
  co_return std::pair<bool, std::string>{false, "no test harness on this node"};
}

namespace {

// The node's checks: the browser checks (each play also leaves the gameplay verifier's record on
// the run's panel) on the run's cancel, and the code checks the run's builds use: the compile
// check on the blocking pool, the tests through the run's own bash tool and its sandbox.
class NodeFinalStatusChecks final : public FinalStatusChecks {
 public:
  NodeFinalStatusChecks(server::AppState& state, std::shared_ptr<OperatorServices> services,
                        std::shared_ptr<RunContext> run)
      : browser_(builder::with_gameplay_records(builder::installed_browser_checks(*services), run)),
        run_(run),
        cancel_(run->cancel_token()) {
    const builder::BuildArtifactRequest no_build;
    kernel::KernelPorts ports;
    builder::add_code_check_ports(ports, builder::KernelPortsInputs{.state = state,
                                                                    .services = services,
                                                                    .run = run,
                                                                    .request = no_build,
                                                                    .model = {},
                                                                    .checks = browser_});
    code_ = ports.code;
  }

  bool has_render() const override { return browser_->has(builder::WebCheck::render); }
  asio::awaitable<verify::Verdict> render(fs::path page) const override {
    auto rendering =
        browser_->render(std::move(page), false, false, run_->core_request, run_->run_id, cancel_);
    verify::Verdict rendered = co_await std::move(rendering);
    co_return rendered;
  }

  bool has_play_test() const override { return browser_->has(builder::WebCheck::gameplay); }
  asio::awaitable<PlayTestVerdict> play_test(fs::path page) const override {
    // A play of the page as it is now that this run already recorded, and that shows the game
    // answering to play, is the play-test: the page is not played again.
    if (browser_->has(builder::WebCheck::gameplay_record))
      if (std::optional<nlohmann::json> record = browser_->gameplay_record(page);
          record && kernel::behavior_probe_passed(*record))
        co_return PlayTestVerdict{.verdict = verify::Verdict::pass(), .evidence_played = true};
    auto playing = browser_->gameplay(page, cancel_);
    verify::Verdict verdict = co_await std::move(playing);
    PlayTestVerdict played{.verdict = std::move(verdict)};
    // A verifier that could not judge is named as such, so the decision reads it as one.
    if (played.verdict.not_judged()) played.verdict.detail = "verifier unavailable: " + played.verdict.detail;
    if (browser_->has(builder::WebCheck::gameplay_record))
      if (std::optional<nlohmann::json> record = browser_->gameplay_record(page))
        played.evidence_played = kernel::behavior_probe_passed(*record);
    co_return played;
  }

  bool has_compile_python() const override { return true; }
  asio::awaitable<std::string> compile_python(fs::path file) const override {
    auto compiling = code_->compile_python(std::move(file));
    std::string report = co_await std::move(compiling);
    co_return report;
  }

  bool has_run_tests() const override { return true; }
  asio::awaitable<std::pair<bool, std::string>> run_tests(fs::path folder) const override {
    auto testing = code_->code_task_harness(std::move(folder));
    std::pair<bool, std::string> ran = co_await std::move(testing);
    co_return ran;
  }

 private:
  const builder::SharedBrowserChecks browser_;
  const std::shared_ptr<RunContext> run_;
  const std::shared_ptr<CancelToken> cancel_;
  std::shared_ptr<kernel::CodeChecks> code_;
};

}  // namespace

std::unique_ptr<FinalStatusChecks> node_final_status_checks(server::AppState& state,
                                                            std::shared_ptr<OperatorServices> services,
                                                            std::shared_ptr<RunContext> run) {
  return std::make_unique<NodeFinalStatusChecks>(state, std::move(services), std::move(run));
}

}  // namespace sivo::operator_

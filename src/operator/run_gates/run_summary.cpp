#include "operator/run_gates/run_summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/env_table.h"
#include "core/json_key_order.h"
#include "core/python_runner.h"
#include "core/text.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/run_gates/plain_language.h"
#include "operator/text/request/words.h"
#include "operator/text/small_text.h"
#include "operator/tools/operator_paths.h"

namespace sivo::operator_::run_gates {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kNoNarrative =
    "The model did not provide a detailed narrative summary; the concrete file and verification evidence is "
    "listed below.";
constexpr std::string_view kSeeBelow = "See the files and checks below.";

// "plateaued (3)" loses " (3)"; any other "plateaued (" stays.
std::string drop_plateau_counts(std::string text) {
  constexpr std::string_view kWord = "plateaued (";
  size_t at = 0;
  while ((at = text.find(kWord, at)) != std::string::npos) {
    size_t digits = at + kWord.size();
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > digits && end < text.size() && text[end] == ')') {
      text.erase(at + kWord.size() - 2, end + 1 - (at + kWord.size() - 2));
      at += kWord.size() - 2;
    } else {
      at += kWord.size();
    }
  }
  return text;
}

std::string clean_narrative_line(std::string_view raw) {
  std::string line(raw);
  replace_all(line, "MODEL_DIRECTED_BUILD_INCOMPLETE:", "Build incomplete:");
  replace_all(line, "MODEL_DIRECTED_BUILD_INCOMPLETE", "Build incomplete");
  for (std::string_view tag : {"<tool_call>", "</tool_call>", "<tool_result>", "</tool_result>"})
    replace_all(line, tag, "");
  line = drop_plateau_counts(std::move(line));
  replace_all(line, "HONEST PARTIAL", "partial result");
  replace_all(line, "honest partial", "partial result");
  return std::string(text::trim(line));
}

std::string narrative_of(std::string_view summary) {
  std::string out;
  bool in_tool = false;
  for (std::string_view line : text::split_lines(summary)) {
    const std::string lower = text::ascii_lower(line);
    if (contains(lower, "<tool_call") || contains(lower, "<tool_result")) {
      if (contains(lower, "</tool_call>"))
        in_tool = false;
      else if (!contains(lower, "</tool_result>"))
        in_tool = true;
      continue;
    }
    if (in_tool) {
      if (contains(lower, "</tool_call>") || contains(lower, "</tool_result>")) in_tool = false;
      continue;
    }
    if (contains(lower, "advice") &&
        contains_any(lower, {"does not block", "doesn't block", "non-blocking visual advice"}))
      continue;
    std::string cleaned = clean_narrative_line(line);
    if (cleaned.empty()) continue;
    if (!out.empty()) out += '\n';
    out += cleaned;
  }
  return out;
}

bool starts_with_bullet(std::string_view line) {
  return line.starts_with("-") || line.starts_with("*") || line.starts_with("\u2022");
}

std::string collected_line(std::string_view raw) {
  std::string_view line = raw;
  while (true) {
    if (line.starts_with("-") || line.starts_with(" ") || line.starts_with("\t"))
      line.remove_prefix(1);
    else if (line.starts_with("\u2022"))
      line.remove_prefix(std::string_view("\u2022").size());
    else
      break;
  }
  while (line.starts_with("* ")) line.remove_prefix(2);
  std::string out(text::trim(line));
  replace_all(out, "**", "");
  if (out.empty()) return out;
  const char last = out.back();
  if (last != '.' && last != '!' && last != '?' && last != ':') out += '.';
  return out;
}

std::vector<std::string> what_changed_of(std::string_view narrative) {
  if (text::trim(narrative).empty()) return {std::string(kNoNarrative)};
  std::vector<std::string_view> lines;
  for (std::string_view line : text::split_lines(narrative)) {
    const std::string_view t = text::trim(line);
    if (!t.empty()) lines.push_back(t);
  }
  bool any_heading = false;
  for (std::string_view line : lines) any_heading = any_heading || section_heading(line).has_value();
  bool collecting = !any_heading;
  std::vector<std::string> out;
  for (std::string_view line : lines) {
    if (std::optional<std::string> heading = section_heading(line)) {
      collecting = text::ascii_iequals(*heading, "what changed");
      continue;
    }
    if (!collecting) continue;
    if (!any_heading && lines.size() >= 2 && out.empty() && !starts_with_bullet(line)) continue;
    std::string kept = collected_line(line);
    if (!kept.empty()) out.push_back(std::move(kept));
  }
  if (out.empty()) out.emplace_back(kSeeBelow);
  return out;
}

std::string lower_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return text::ascii_lower(name.substr(dot + 1));
}

std::string file_note_by_name(std::string_view path) {
  const std::string name = fs::path(std::string(path)).filename().string();
  static constexpr std::pair<std::string_view, std::string_view> kByName[] = {
      {"package.json", "Node package manifest and dependency/start-script metadata"},
      {"server.js", "Node/Express backend entrypoint"},
      {"index.html", "browser UI entrypoint"},
      {"styles.css", "stylesheet for layout and visual polish"},
      {"app.js", "browser-side JavaScript behavior"}};
  for (const auto& [n, note] : kByName)
    if (name == n) return std::string(note);
  const std::string ext = lower_extension(name);
  static constexpr std::pair<std::string_view, std::string_view> kByExt[] = {
      {"html", "HTML/browser artifact"},
      {"htm", "HTML/browser artifact"},
      {"css", "CSS stylesheet"},
      {"js", "JavaScript source"},
      {"mjs", "JavaScript source"},
      {"cjs", "JavaScript source"},
      {"ts", "TypeScript source"},
      {"tsx", "TypeScript source"},
      {"json", "JSON data/config file"},
      {"py", "Python source"},
      {"rs", "Rust source"},
      {"md", "Markdown document"},
      {"txt", "text artifact"},
      {"sh", "shell script"}};
  if (ext.empty()) return "changed artifact";
  for (const auto& [e, note] : kByExt)
    if (ext == e) return std::string(note);
  return "." + ext + " artifact";
}

enum class OnDisk { missing, directory, file };
struct Examined {
  OnDisk kind = OnDisk::missing;
  uintmax_t size = 0;
};

// Links are followed; a path that cannot be examined (a dangling link among them) is missing.
Examined examine(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st) || fs::is_symlink(st)) return {};
  if (fs::is_directory(st)) return {OnDisk::directory, 0};
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return {};
  return {OnDisk::file, size};
}

RichFinalReportVerification check_path(const std::string& path, const PythonCompiler& compile) {
  RichFinalReportVerification entry{.label = "`" + display_name(path) + "`", .ok = false, .detail = {}};
  const Examined seen = examine(path);
  switch (seen.kind) {
    case OnDisk::missing:
      entry.detail = "not present on disk at report time";
      return entry;
    case OnDisk::directory:
      entry.ok = true;
      entry.detail = "present as a directory";
      return entry;
    case OnDisk::file:
      break;
  }
  if (seen.size == 0) {
    entry.detail = "present but empty";
    return entry;
  }
  if (seen.size < 24) {
    entry.detail =
        fmt::format("only {} byte(s) on disk \u2014 looks like a stub, not the full deliverable", seen.size);
    return entry;
  }
  if (lower_extension(fs::path(path).filename().string()) != "py") {
    entry.ok = true;
    entry.detail = fmt::format("present and non-empty ({} byte(s))", seen.size);
    return entry;
  }
  const std::optional<PythonCompileAnswer> answer = compile ? compile(path) : std::nullopt;
  if (!answer) {
    entry.ok = true;
    entry.detail = fmt::format("written ({} byte(s)); not compiled", seen.size);
  } else if (answer->compiled) {
    entry.ok = true;
    entry.detail = fmt::format("compiles cleanly ({} byte(s))", seen.size);
  } else {
    std::string first;
    for (std::string_view line : text::split_lines(answer->error_text)) {
      const std::string_view t = text::trim(line);
      if (!t.empty()) {
        first = std::string(t);
        break;
      }
    }
    if (first.empty()) first = "syntax error";
    entry.detail = "does NOT compile: " + text::utf8_safe_cut_bytes(first, 160);
  }
  return entry;
}

std::string status_of(std::string_view hint, bool partial) {
  const std::string h = text::ascii_lower(text::trim(hint));
  auto is = [&h](std::initializer_list<std::string_view> words) {
    return std::ranges::find(words, std::string_view(h)) != words.end();
  };
  if (is({"needs_input", "needs-input", "waiting_for_input", "input_required"})) return "needs_input";
  if (is({"error", "failed", "failure"})) return "error";
  if (partial) return "partial";
  if (is({"done", "complete", "completed", "success"})) return "done";
  if (is({"partial", "incomplete", "cancelled", "canceled"})) return "partial";
  return "done";
}

bool meets_common_headline_rules(std::string_view candidate) {
  if (candidate.starts_with("{") || candidate.starts_with("[")) return false;
  if (contains_any(candidate, {"```", "/tmp/", "http://", "https://"})) return false;
  return !looks_garbled(candidate);
}

bool begins_with_finished_word(std::string_view lower) {
  while (!lower.empty() && (lower.front() == '*' || lower.front() == '_' || lower.front() == '#' ||
                            lower.front() == ' ' || lower.front() == '\t'))
    lower.remove_prefix(1);
  for (std::string_view word : {"done", "finished", "complete", "completed", "all set", "shipped"}) {
    if (!lower.starts_with(word)) continue;
    const std::string_view rest = lower.substr(word.size());
    if (rest.empty()) return true;
    if (std::string_view(" ,.:;!-").find(rest.front()) != std::string_view::npos) return true;
    if (rest.starts_with("\u2014")) return true;
  }
  return false;
}

std::string headline_of(const std::string& status, std::string_view narrative,
                        const std::vector<RichFinalReportVerification>& verification,
                        const std::vector<std::string>& changed) {
  const std::string candidate(text::trim(narrative));
  const std::string lower = text::ascii_lower(candidate);
  const size_t chars = text::char_count(candidate);
  if (status == "needs_input")
    return status_headline("status: needs input - the next step needs a decision", changed);
  if (status == "error") return status_headline("status: stopped on a problem - details below", changed);
  if (status == "partial") {
    const bool usable = chars >= 20 && chars <= 340 && meets_common_headline_rules(candidate) &&
                        !contains_any(lower, {"verified it works", "fully verified", "everything works",
                                              "created/updated", "model_directed", "task_complete",
                                              "<tool_call", "acceptance criteria", "handoff details"}) &&
                        !begins_with_finished_word(lower);
    return usable ? candidate : "status: partly done - what is left is below";
  }
  const bool any_passed =
      std::ranges::any_of(verification, [](const RichFinalReportVerification& v) { return v.ok; });
  bool usable = chars >= 12 && chars <= 320 && meets_common_headline_rules(candidate) &&
                !is_partial_worded(candidate) &&
                !contains_any(lower, {"created/updated", "model_directed", "task_complete",
                                      "verified:", "compiles clean", "handoff details", "<tool_call",
                                      "acceptance criteria"});
  if (usable && !any_passed)
    usable = !contains_any(lower, {"verified", "verification", "test passed", "tests passed"}) &&
             !(contains(lower, "render") && contains(lower, "clean")) &&
             !(contains(lower, "syntax") && contains(lower, "pass"));
  return usable ? candidate : status_headline("status: done", changed);
}

std::string parent_text(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::vector<std::string> how_to_use_of(const std::vector<std::string>& changed) {
  std::vector<std::string> out;
  for (const auto& p : changed)
    if (p.ends_with(".html") || p.ends_with(".htm")) {
      out.push_back(fmt::format(
          "Open `{}` in the live preview/rarerorid, or directly from disk if it is a standalone page.",
          display_name(p)));
      break;
    }
  for (const auto& p : changed)
    if (p.ends_with("server.js")) {
      const bool npm =
          std::ranges::any_of(changed, [](const std::string& c) { return c.ends_with("package.json"); });
      out.push_back(
          npm ? fmt::format("For the backend, run `cd {} && npm install && PORT=3000 npm start`, then "
                            "exercise the API/UI.",
                            parent_text(p))
              : fmt::format("For the backend, run `cd {} && PORT=3000 node server.js`, then exercise the "
                            "API/UI.",
                            parent_text(p)));
      break;
    }
  for (const auto& p : changed) {
    if (p.ends_with(".py"))
      out.push_back(fmt::format("Run `python {}` to try it, or open the file above to view/edit the code.",
                                display_name(p)));
    if (p.ends_with(".sh"))
      out.push_back(
          fmt::format("Inspect it, then run `bash {}` if it is meant to be executable.", display_name(p)));
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

bool is_partial_worded(std::string_view text) {
  return contains_any(text::ascii_lower(text),
                      {"honest partial", "partly done", "partial result", "stopped before completion",
                       "incomplete", "did not converge", "still converging", "not fully verified"});
}

std::optional<std::string> section_heading(std::string_view line) {
  const std::string_view t = text::trim(line);
  std::string_view candidate;
  if (t.size() >= 5 && t.starts_with("**") && t.ends_with("**")) {
    candidate = t.substr(2, t.size() - 4);
  } else if (t.starts_with("#")) {
    candidate =
        t.substr(t.find_first_not_of('#') == std::string_view::npos ? t.size() : t.find_first_not_of('#'));
  } else if (t.size() <= 40 && t.ends_with(":") && !starts_with_bullet(t)) {
    candidate = t;
    while (candidate.ends_with(":")) candidate.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  const std::string_view heading = text::trim(candidate);
  if (heading.empty() || heading.size() > 40 || contains(heading, ".")) return std::nullopt;
  return std::string(heading);
}

std::string display_name(std::string_view path) {
  const std::string_view t = text::trim(path);
  const std::string name = fs::path(std::string(t)).filename().string();
  if (!name.empty() && text::is_valid_utf8(name)) return name;
  return std::string(t);
}

std::string clip_one_line(std::string_view text_in, size_t limit) {
  const std::string out = text::collapse_white_space(text_in);
  if (limit == 0 || text::char_count(out) <= limit) return out;
  return text::utf8_prefix_chars(out, limit - 1) + "\u2026";
}

std::string status_headline(std::string_view status_line, const std::vector<std::string>& changed_paths) {
  std::vector<std::string> names;
  for (const auto& p : changed_paths) {
    std::string name = display_name(p);
    if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
  }
  if (names.empty()) return std::string(status_line);
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + names[i];
  return fmt::format("{}\n{}: {}", status_line, "files", list);
}

std::vector<std::string> distinct_issue_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  std::vector<std::string> seen;
  for (const auto& line : lines) {
    const std::string lower = text::ascii_lower(line);
    if (contains_any(lower, {"tool blocked", "blocked: read_file", "standalone artifact codebase research",
                             "<tool_call", "<tool_result", "read-only tool", "not available during"}))
      continue;
    std::string key(text::trim(lower));
    if (std::ranges::find(seen, key) != seen.end()) continue;
    seen.push_back(std::move(key));
    kept.push_back(line);
  }
  return kept;
}

PythonCompiler default_python_compiler(const Env& env) {
  return [&env](const std::string& path) -> std::optional<PythonCompileAnswer> {
    PythonRunOptions options;
    options.time_limit = std::chrono::seconds(30);
    // The file is compiled in memory: py_compile would leave its bytecode in a __pycache__ beside
    // it, in the person's project, or in a cache folder of the shared temporary folder, where
    // another local user could read it or plant links.
    const std::vector<std::string> args = {"-I", "-c", std::string(code_checks::py_compile_script()),
                                           fs::absolute(path).string()};
    const PythonRunOutcome outcome = run_python_process(args, options, env);
    const auto* output = std::get_if<PythonRunOutput>(&outcome);
    if (!output) return std::nullopt;
    if (output->success) return PythonCompileAnswer{.compiled = true, .error_text = {}};
    return PythonCompileAnswer{.compiled = false, .error_text = describe_python_run_error(outcome)};
  };
}

RichFinalReport compose_run_summary(const RunSummaryInputs& in, const PythonCompiler& compile) {
  RichFinalReport report;
  const std::vector<std::string> issues = distinct_issue_lines(in.issue_lines);
  const std::string narrative = narrative_of(in.summary);
  const bool partial = is_partial_worded(in.summary) || is_partial_worded(narrative) || !issues.empty();
  report.status = status_of(in.status_hint.value_or(""), partial);
  report.what_changed = what_changed_of(narrative);

  for (const auto& path : in.changed_paths) {
    std::string note = file_note_by_name(path);
    const Examined seen = examine(path);
    if (seen.kind == OnDisk::missing) note += " (recorded by the run)";
    if (seen.kind == OnDisk::directory) note += " (directory)";
    report.files.push_back({strip_temp_workspace_prefixes(path), std::move(note)});
  }

  for (const auto& issue : issues) report.verification.push_back({"Blocking issue", false, issue});
  if (issues.empty() && (partial || report.status != "done"))
    report.verification.push_back(
        {"Not fully verified", false, "The run stopped before a full end-to-end verification."});
  std::vector<std::string> examined;
  for (const auto* list : {&in.evidence_paths, &in.changed_paths})
    for (const auto& path : *list)
      if (!text::trim(path).empty() && std::ranges::find(examined, path) == examined.end())
        examined.push_back(path);
  const size_t fixed_entries = report.verification.size();
  for (const auto& path : examined) {
    RichFinalReportVerification entry = check_path(path, compile);
    auto same = std::find_if(report.verification.begin() + static_cast<std::ptrdiff_t>(fixed_entries),
                             report.verification.end(),
                             [&](const RichFinalReportVerification& v) { return v.label == entry.label; });
    if (same == report.verification.end()) {
      report.verification.push_back(std::move(entry));
    } else if (entry.ok && !same->ok) {
      same->ok = true;
      same->detail = std::move(entry.detail);
    }
  }

  report.how_to_use = how_to_use_of(in.changed_paths);
  if (partial || !issues.empty() || report.status != "done") {
    if (!issues.empty())
      report.still_needed = issues;
    else if (report.status == "needs_input")
      report.still_needed = {"Provide the requested input/approval, then resume the operator run."};
    else if (report.status == "error")
      report.still_needed = {
          "Review the error in the trace, fix the backend/tool problem, then retry the run."};
    else
      report.still_needed = {
          "Review the partial-completion caveat above and resume from the trace if you want the remaining "
          "verification/build work finished."};
  }
  if (report.status != "done") {
    RichFinalReportBlocker blocker;
    if (!issues.empty()) {
      blocker.summary = issues.front();
    } else {
      for (std::string_view line : text::split_lines(narrative)) {
        const std::string_view t = text::trim(line);
        if (t.empty()) continue;
        blocker.summary = clip_one_line(t, 220);
        break;
      }
      if (blocker.summary.empty()) blocker.summary = "The run did not reach verified completion.";
    }
    blocker.next_action = report.still_needed.empty()
                              ? std::string("Resume the operator run from the recorded trace.")
                              : report.still_needed.front();
    report.blocker = std::move(blocker);
  }
  report.headline = headline_of(report.status, narrative, report.verification, in.changed_paths);
  report.original_request = clip_one_line(text::trim(strip_operator_request_heading(in.request)), 500);
  return report;
}

void keep_report_key_order() {
  static std::once_flag kept;
  std::call_once(kept, [] {
    keep_json_key_order("final_report",
                        JsonKeyOrder{{"status", "headline", "what_changed", "files", "verification",
                                      "how_to_use", "still_needed", "blocker", "original_request"},
                                     {{"files", JsonKeyOrder{{"path", "note"}, {}}},
                                      {"verification", JsonKeyOrder{{"label", "ok", "detail"}, {}}},
                                      {"blocker", JsonKeyOrder{{"summary", "next_action"}, {}}}}});
  });
}

json rich_final_report_json(const RichFinalReport& report) {
  keep_report_key_order();
  json files = json::array();
  for (const auto& f : report.files) files.push_back(json{{"path", f.path}, {"note", f.note}});
  json checks = json::array();
  for (const auto& v : report.verification)
    checks.push_back(json{{"label", v.label}, {"ok", v.ok}, {"detail", v.detail}});
  json blocker = nullptr;
  if (report.blocker)
    blocker = json{{"summary", report.blocker->summary}, {"next_action", report.blocker->next_action}};
  return json{{"status", report.status},
              {"headline", report.headline},
              {"what_changed", report.what_changed},
              {"files", files},
              {"verification", checks},
              {"how_to_use", report.how_to_use},
              {"still_needed", report.still_needed},
              {"blocker", blocker},
              {"original_request", report.original_request}};
}

bool rich_final_report_enabled(const Env& env) { return env::on(env, "SIVO_OPERATOR_RICH_FINAL_REPORT"); }

}  // namespace sivo::operator_::run_gates

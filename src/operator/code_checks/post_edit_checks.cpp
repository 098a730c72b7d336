#include "operator/code_checks/post_edit_checks.h"

#include <algorithm>
#include <map>

#include "core/python_runner.h"
#include "core/text.h"
#include "operator/code_checks/auto_checks.h"
#include "operator/code_checks/edit_intent.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/text/tool_call_paths.h"
#include "screens/tool_output_caps.h"
#include "sivo_operator_code_checks_embedded.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_::code_checks {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::map<std::string, size_t> word_counts(std::string_view text) {
  std::map<std::string, size_t> counts;
  for (auto& word : identifier_words(text)) ++counts[word];
  return counts;
}

size_t count_of(const std::map<std::string, size_t>& counts, const std::string& word) {
  const auto it = counts.find(word);
  return it == counts.end() ? 0 : it->second;
}

// One substitution (same length) or one inserted or deleted byte apart.
bool one_edit_apart(std::string_view a, std::string_view b) {
  if (a.size() == b.size()) {
    size_t differences = 0;
    for (size_t i = 0; i < a.size(); ++i) differences += a[i] != b[i];
    return differences == 1;
  }
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() != 1) return false;
  size_t i = 0;
  while (i < a.size() && a[i] == b[i]) ++i;
  return a.substr(i) == b.substr(i + 1);
}

bool has_text_arg(const json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_string();
}

std::optional<std::string> read_text(const fs::path& path) {
  std::string error;
  return read_check_file(path, error);
}

}  // namespace

bool mutation_succeeded(std::string_view tool, std::string_view result) {
  const std::string lowered = text::ascii_lower(result);
  for (std::string_view phrase : {"already present", "no duplicate", "no new modules", "no change", "no-op"})
    if (lowered.find(phrase) != std::string::npos) return false;
  for (std::string_view edit :
       {"edit_file", "str_replace", "write_file", "replace_lines", "insert_after_line", "delete_lines"})
    if (tool == edit) return result.starts_with("OK");
  if (tool == "apply_patch") return result.starts_with("[apply_patch] OK");
  if (tool == "multi_edit") {
    bool ok_line = false;
    for (const auto line : text::split_lines(result))
      ok_line = ok_line || line.find(": OK") != std::string_view::npos;
    return ok_line && !tools::tool_output_signals_failure(result);
  }
  return false;
}

std::vector<std::string> identifier_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (const char c : text) {
    if (is_word_char(c) && !(current.empty() && c >= '0' && c <= '9')) {
      current += c;
    } else if (!is_word_char(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::vector<std::string> balance_issues(std::string_view content) {
  enum class Mode { code, line_comment, block_comment, string };
  Mode mode = Mode::code;
  char quote = 0;
  long braces = 0, brackets = 0, parens = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    const char next = i + 1 < content.size() ? content[i + 1] : '\0';
    switch (mode) {
      case Mode::code:
        if (c == '/' && next == '/') {
          mode = Mode::line_comment;
          ++i;
        } else if (c == '/' && next == '*') {
          mode = Mode::block_comment;
          ++i;
        } else if (c == '"' || c == '\'' || c == '`') {
          mode = Mode::string;
          quote = c;
        } else if (c == '{') {
          ++braces;
        } else if (c == '}') {
          --braces;
        } else if (c == '[') {
          ++brackets;
        } else if (c == ']') {
          --brackets;
        } else if (c == '(') {
          ++parens;
        } else if (c == ')') {
          --parens;
        }
        break;
      case Mode::line_comment:
        if (c == '\n') mode = Mode::code;
        break;
      case Mode::block_comment:
        if (c == '*' && next == '/') {
          mode = Mode::code;
          ++i;
        }
        break;
      case Mode::string:
        if (c == '\\') {
          ++i;
        } else if (c == quote) {
          mode = Mode::code;
        }
        break;
    }
  }
  std::vector<std::string> issues;
  const std::tuple<long, char, char> pairs[] = {{braces, '{', '}'}, {brackets, '[', ']'}, {parens, '(', ')'}};
  for (const auto& [count, open, close] : pairs) {
    if (count > 0) {
      issues.push_back("Unbalanced brackets: " + std::to_string(count) + " unclosed '" + open +
                       "' (missing '" + close + "')");
    } else if (count < 0) {
      issues.push_back("Unbalanced brackets: " + std::to_string(-count) + " extra '" + close +
                       "' without matching '" + open + "'");
    }
  }
  if (mode == Mode::string)
    issues.push_back(std::string("Possible unclosed string (started with '") + quote + "')");
  return issues;
}

std::vector<std::string> typo_warnings(std::string_view path, std::string_view content,
                                       std::string_view inserted) {
  const auto file = word_counts(content);
  const auto added = word_counts(inserted);
  std::vector<std::string> out;
  for (const auto& [word, in_edit] : added) {
    if (word.size() < 6 || count_of(file, word) > in_edit) continue;
    for (const auto& [candidate, in_file] : file) {
      if (candidate == word || text::ascii_iequals(candidate, word)) continue;
      if (candidate.size() < 6 || (candidate.size() > word.size() ? candidate.size() - word.size()
                                                                  : word.size() - candidate.size()) > 1)
        continue;
      if (in_file <= count_of(added, candidate)) continue;
      if (!one_edit_apart(word, candidate)) continue;
      out.push_back("TYPO CHECK (" + std::string(path) + "): your edit introduced `" + word +
                    "`, which appears nowhere else in the file — did you mean `" + candidate +
                    "`? Fix it with str_replace before finishing.");
      break;
    }
  }
  return out;
}

std::string inserted_text(std::string_view tool, const json& args, std::string_view result,
                          std::string_view content) {
  if (has_text_arg(args, "new_string")) return call_text_arg(args, "new_string");
  if (has_text_arg(args, "content")) return call_text_arg(args, "content");
  if (tool == "multi_edit" && !result.empty() && args.is_object() && args.contains("edits") &&
      args["edits"].is_array()) {
    std::string joined;
    bool any = false;
    for (const auto& edit : args["edits"]) {
      if (!edit.is_object() || !edit.contains("new_string") || !edit["new_string"].is_string()) continue;
      if (any) joined += "\n";
      joined += edit["new_string"].get<std::string>();
      any = true;
    }
    if (any) return joined;
  }
  if (tool == "apply_patch" && !result.empty()) {
    for (const char* key : {"patch", "diff", "content"}) {
      if (!has_text_arg(args, key)) continue;
      std::string added;
      bool any = false;
      const std::string patch = call_text_arg(args, key);
      for (const auto line : text::split_lines(patch)) {
        if (!line.starts_with("+") || line.starts_with("+++")) continue;
        if (any) added += "\n";
        added += line.substr(1);
        any = true;
      }
      if (any) return added;
      break;
    }
  }
  return std::string(content);
}

std::vector<std::pair<std::string, uint64_t>> python_undefined_names(const CodeCheckServices& services,
                                                                     const fs::path& path) {
  PythonRunOptions options;
  options.time_limit = services.limits.python;
  const auto outcome =
      run_python_process({"-I", "-c", std::string(operator_code_checks_resources::python_undefined_names_py()),
                          fs::absolute(path).string()},
                         options, services.env);
  std::vector<std::pair<std::string, uint64_t>> names;
  const auto* output = std::get_if<PythonRunOutput>(&outcome);
  if (output == nullptr || !output->success) return names;
  for (const auto line : text::split_lines(output->stdout_text)) {
    const size_t tab = line.find('\t');
    const auto name = text::trim(line.substr(0, tab));
    if (name.empty()) continue;
    uint64_t number = 0;
    if (tab != std::string_view::npos) {
      const auto digits = text::trim(line.substr(tab + 1));
      if (!digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        number = std::stoull(std::string(digits));
    }
    names.emplace_back(std::string(name), number);
  }
  return names;
}

PostEditOutcome run_post_edit_checks(const CodeCheckServices& services, std::string_view tool,
                                     const json& args, std::string_view result,
                                     const std::vector<fs::path>& paths,
                                     std::set<std::string>& edit_identifiers,
                                     const std::function<std::string(std::string_view)>& step_diff,
                                     std::string_view request) {
  PostEditOutcome outcome;
  static constexpr std::string_view kChanging[] = {"write_file",        "edit_file",   "str_replace",
                                                   "apply_patch",       "multi_edit",  "replace_lines",
                                                   "insert_after_line", "delete_lines"};
  if (std::ranges::find(kChanging, tool) == std::end(kChanging)) return outcome;
  std::vector<fs::path> targets;
  for (const auto& p : paths)
    if (!p.empty() && std::ranges::find(targets, p) == targets.end()) targets.push_back(p);
  if (targets.empty() || !mutation_succeeded(tool, result)) return outcome;
  outcome.checked = true;
  auto failing = [&](std::string text) {
    outcome.failed = true;
    if (step_diff) text = step_diff(text);
    outcome.failures.push_back(text);
    outcome.warnings.push_back(std::move(text));
  };
  for (const auto& path : targets) {
    const auto content = read_text(path);
    if (content) {
      const auto issues = balance_issues(*content);
      if (!issues.empty()) {
        std::string joined;
        for (const auto& issue : issues) joined += (joined.empty() ? "" : "; ") + issue;
        outcome.warnings.push_back("WARNING: Syntax warnings in " + path.string() + ": " + joined);
        outcome.guard_lines.push_back("Syntax warning in " + path.string() + ": " + joined);
        outcome.failed = true;
        continue;
      }
      const std::string inserted = inserted_text(tool, args, result, *content);
      if (!text::trim(request).empty())
        if (auto message = parse_edit_intent(request, path.string(), *content, inserted))
          outcome.warnings.push_back("INTENT CHECK (" + path.string() + "): " + *message);
      if (!text::trim(inserted).empty()) {
        for (auto& warning : typo_warnings(path.string(), *content, inserted))
          outcome.warnings.push_back(std::move(warning));
      }
      if (path.string().ends_with(".py")) {
        const auto words = identifier_words(inserted);
        edit_identifiers.insert(words.begin(), words.end());
        for (const auto& [name, line] : python_undefined_names(services, path)) {
          if (std::ranges::find(words, name) == words.end()) continue;
          outcome.warnings.push_back(
              "UNDEFINED NAME (" + path.string() + ":" + std::to_string(line) + "): your edit references `" +
              name +
              "`, which is never defined, imported, or passed as a parameter in that scope "
              "— this raises NameError at runtime even though the file parses. Define it, "
              "import it, or use the correct in-scope variable, then re-check.");
        }
      }
    }
    // A single-file write already ran this file's check on the bytes it wrote; its report is in
    // the result the block shows, so it is not run twice.
    if (tool == "write_file" && targets.size() == 1) {
      if (const auto verdict = write_check_verdict(result)) {
        if (!*verdict) {
          outcome.failed = true;
          outcome.failures.push_back(step_diff ? step_diff(result) : std::string(result));
        }
        outcome.language_checks.push_back({path, lowered_extension(path), std::string(result), !*verdict});
        continue;
      }
    }
    const auto check = run_auto_code_checks(services, path);
    if (!check) continue;
    const bool failed = lowered_extension(path) == "rs"
                            ? check->report.find("✗ COMPILE ERRORS") != std::string::npos ||
                                  output_reports_failure(check->report)
                            : output_reports_failure(check->report);
    outcome.language_checks.push_back({path, check->extension, check->report, failed});
    if (failed) {
      failing(check->report);
    } else {
      outcome.warnings.push_back(check->report);
    }
    // A Rust module that compiles runs its own unit tests; failing tests fail the call.
    if (!failed && check->extension == "rs" && check->report.find("cargo check clean") != std::string::npos)
      if (std::optional<std::string> tests = run_cargo_test(services, path)) {
        if (tests->find("✗ TEST FAILURES") != std::string::npos)
          failing(*tests);
        else
          outcome.warnings.push_back(*tests);
      }
  }
  if (!outcome.warnings.empty()) {
    std::string joined;
    for (const auto& w : outcome.warnings) joined += (joined.empty() ? "" : "\n") + w;
    outcome.block =
        "[" + std::string(tool) + "] " + screens::truncate_tool_output(result, false) + "\n" + joined;
  }
  return outcome;
}

}  // namespace sivo::operator_::code_checks

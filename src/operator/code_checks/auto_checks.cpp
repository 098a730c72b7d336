#include "operator/code_checks/auto_checks.h"

#include <set>

#include "core/text.h"
#include "operator/code_checks/css_check.h"
#include "operator/code_checks/script_checks.h"
#include "operator/code_checks/tool_checks.h"

namespace sivo::operator_::code_checks {
namespace fs = std::filesystem;

namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> options) {
  for (const auto option : options) {
    if (value == option) return true;
  }
  return false;
}

// The extension as written, for the batch kinds that compare it exactly.
std::string exact_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}

}  // namespace

std::optional<CodeCheckOutcome> run_auto_code_checks(const CodeCheckServices& services,
                                                     const fs::path& path) {
  const std::string ext = lowered_extension(path);
  std::string report;
  if (ext == "py") {
    report = run_py_compile_check(services, path);
  } else if (one_of(ext, {"js", "mjs", "cjs", "jsx", "ts", "tsx", "mts", "cts", "html", "htm"}) &&
             !services.script_parser) {
    // A node without a script parser has no check for these files: nothing is claimed either way.
    return std::nullopt;
  } else if (one_of(ext, {"js", "mjs", "cjs"})) {
    report = run_javascript_syntax_check(services, path);
  } else if (one_of(ext, {"jsx", "ts", "tsx", "mts", "cts"})) {
    report = run_auto_script_syntax_check(services, path);
  } else if (ext == "json") {
    report = run_auto_json_check(path);
  } else if (one_of(ext, {"html", "htm"})) {
    // A page's inline scripts are checked as soon as it is written, like a script file, so a
    // syntax error in them is read before the next file is written.
    report = run_auto_html_script_check(services, path);
  } else if (ext == "css") {
    report = run_auto_css_structure_check(path);
  } else if (one_of(ext, {"sh", "bash"})) {
    report = run_auto_shell_syntax_check(services, path);
  } else if (ext == "rs") {
    report = run_rust_check(services, path);
  } else {
    return std::nullopt;
  }
  return CodeCheckOutcome{ext, std::move(report)};
}

bool file_passes_code_check(const CodeCheckServices& services, const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  const auto outcome = run_auto_code_checks(services, path);
  return outcome && output_reports_check_ok(outcome->report);
}

std::string write_check_suffix(const CodeCheckOutcome& outcome) {
  if (output_reports_check_ok(outcome.report)) return " [syntax OK (" + outcome.extension + ")]";
  const auto lines = text::split_lines(outcome.report);
  const std::string first = lines.empty() ? "" : text::utf8_prefix_chars(lines.front(), 180);
  std::string suffix =
      " [SYNTAX ERROR (" + outcome.extension + ") — fix THIS file before writing others: " + first + "]";
  // The first line only names the check; the error and its line are on the lines after it.
  const size_t rest = outcome.report.find('\n');
  if (rest != std::string::npos) {
    suffix +=
        "\n" + text::utf8_prefix_chars(text::trim(std::string_view(outcome.report).substr(rest + 1)), 4000);
  }
  return suffix;
}

std::optional<bool> write_check_verdict(std::string_view result) {
  // The first suffix decides: the lines after a failing one are the tool's report.
  const size_t ok = result.find(" [syntax OK (");
  const size_t error = result.find(" [SYNTAX ERROR (");
  if (ok == std::string_view::npos && error == std::string_view::npos) return std::nullopt;
  return ok < error;
}

bool is_node_check_path(const fs::path& path) { return one_of(exact_extension(path), {"js", "mjs", "cjs"}); }
bool is_script_check_path(const fs::path& path) {
  const std::string lowered = text::ascii_lower(path.string());
  for (std::string_view end : {".jsx", ".ts", ".tsx", ".mts", ".cts"}) {
    if (lowered.ends_with(end)) return true;
  }
  return false;
}
bool is_json_check_path(const fs::path& path) { return exact_extension(path) == "json"; }
bool is_html_check_path(const fs::path& path) { return one_of(exact_extension(path), {"html", "htm"}); }
bool is_css_check_path(const fs::path& path) { return exact_extension(path) == "css"; }
bool is_shell_check_path(const fs::path& path) { return one_of(exact_extension(path), {"sh", "bash"}); }
bool is_python_check_path(const fs::path& path) { return path.string().ends_with(".py"); }

std::vector<std::string> run_auto_checks_for_files(const CodeCheckServices& services,
                                                   const std::vector<fs::path>& paths) {
  std::vector<std::string> failures;
  std::set<fs::path> seen;
  for (const auto& path : paths) {
    if (!seen.insert(path).second) continue;
    std::optional<std::string> report;
    if (is_node_check_path(path)) {
      report = run_javascript_syntax_check(services, path);
    } else if (is_script_check_path(path)) {
      report = run_auto_script_syntax_check(services, path);
    } else if (is_json_check_path(path)) {
      report = run_auto_json_check(path);
    } else if (is_html_check_path(path)) {
      report = run_auto_html_script_check(services, path);
    } else if (is_css_check_path(path)) {
      report = run_auto_css_structure_check(path);
    } else if (is_shell_check_path(path)) {
      report = run_auto_shell_syntax_check(services, path);
    } else if (is_python_check_path(path)) {
      report = run_py_compile_check(services, path);
    }
    if (report && output_reports_failure(*report)) failures.push_back(path.string() + ":\n" + *report);
  }
  return failures;
}

SourceParseVerdict source_parse_verdict(std::vector<std::string> failures, size_t checkable_count) {
  if (!failures.empty()) {
    std::string first = text::utf8_prefix_chars(failures.front(), 400);
    return DoesNotParse{std::move(failures), std::move(first)};
  }
  if (checkable_count == 0) return NothingToCheck{};
  return Parsed{checkable_count};
}

std::string describe_source_parse_verdict(const SourceParseVerdict& verdict) {
  if (std::holds_alternative<NothingToCheck>(verdict)) return "NothingToCheck";
  if (const auto* parsed = std::get_if<Parsed>(&verdict))
    return "Parsed(" + std::to_string(parsed->count) + ")";
  const auto& failed = std::get<DoesNotParse>(verdict);
  std::string out = "DoesNotParse { failures: [";
  for (size_t i = 0; i < failed.failures.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::quoted_escaped(failed.failures[i]);
  }
  return out + "], first: " + text::quoted_escaped(failed.first) + " }";
}

}  // namespace sivo::operator_::code_checks

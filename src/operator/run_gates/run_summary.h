// The rich final report of a run: a status, a one-line headline, what changed, each changed file
// with a note, the checks the files on disk actually earn (a Python file is compiled), how to use
// the result, what is still needed, a blocker and the request. It is composed only from what the
// run already has (its closing words, the paths it changed, its recorded issue lines, an optional
// status word), so a run its own words or records call partial is never reported done and a
// headline never claims a check nothing earned.
//
// The report cache keeps the report composed for a final answer, keyed by that answer's text, so
// the job result shows the same report; it holds at most 128 reports and lets the oldest go first.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace sivo::operator_::run_gates {

struct RichFinalReportFile {
  std::string path;
  std::string note;
};

struct RichFinalReportVerification {
  std::string label;
  bool ok = false;
  std::string detail;
};

struct RichFinalReportBlocker {
  std::string summary;
  std::string next_action;
};

struct RichFinalReport {
  std::string status;  // "done", "partial", "needs_input" or "error"
  std::string headline;
  std::vector<std::string> what_changed;
  std::vector<RichFinalReportFile> files;
  std::vector<RichFinalReportVerification> verification;
  std::vector<std::string> how_to_use;
  std::vector<std::string> still_needed;
  std::optional<RichFinalReportBlocker> blocker;
  std::string original_request;
};

// The nine keys; `blocker` is null when absent. Written under "final_report", the report keeps its
// declared key order (status first, original_request last; path, note; label, ok, detail;
// summary, next_action), as the first call arranges through keep_report_key_order.
nlohmann::json rich_final_report_json(const RichFinalReport& report);
// Makes every JSON text the node writes carry a "final_report" object in that order, also one
// read back from a stored file; the node calls it at start.
void keep_report_key_order();

// How a Python file of the report is compiled: the interpreter's answer, or none when it cannot
// be run. The default compiles it in memory (`python -I -c`), writing no bytecode anywhere.
struct PythonCompileAnswer {
  bool compiled = false;
  std::string error_text;  // the interpreter's own words when it did not compile
};
using PythonCompiler = std::function<std::optional<PythonCompileAnswer>(const std::string& path)>;
PythonCompiler default_python_compiler(const Env& env = ProcessEnv::instance());

struct RunSummaryInputs {
  std::string request;
  std::string summary;
  std::vector<std::string> changed_paths;
  std::vector<std::string> issue_lines;
  std::vector<std::string> evidence_paths;
  std::optional<std::string> status_hint;
};
RichFinalReport compose_run_summary(const RunSummaryInputs& in, const PythonCompiler& compile);

bool is_partial_worded(std::string_view text);
std::optional<std::string> section_heading(std::string_view line);
std::string display_name(std::string_view path);
// White space runs become one blank; past `limit` characters the first limit-1 and "…".
std::string clip_one_line(std::string_view text, size_t limit);
std::string status_headline(std::string_view status_line, const std::vector<std::string>& changed_paths);
std::vector<std::string> distinct_issue_lines(const std::vector<std::string>& lines);

// On unless SIVO_OPERATOR_RICH_FINAL_REPORT is "0" or, in any case, "false".
bool rich_final_report_enabled(const Env& env = ProcessEnv::instance());

}  // namespace sivo::operator_::run_gates

#include "operator/run_gates/rich_reply.h"

#include <algorithm>

#include "core/text.h"
#include "operator/run/operator_services.h"
#include "operator/tools/operator_paths.h"

namespace sivo::operator_::run_gates {

std::string tidy_detail_text(std::string_view text) {
  std::string_view t = text::trim(text);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return std::string(t);
}

namespace {

// Done, nothing left, a file to show and every check earned.
bool clean_finish(const RichFinalReport& r) {
  return r.status == "done" && r.still_needed.empty() && !r.blocker && !r.files.empty() &&
         std::ranges::all_of(r.verification, [](const RichFinalReportVerification& v) { return v.ok; });
}

void add_list(std::string& out, std::string_view heading, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  out += "\n**";
  out += heading;
  out += "**\n";
  for (const std::string& line : lines) out += "- " + line + "\n";
}

}  // namespace

std::string render_rich_reply(const RichFinalReport& r) {
  if (clean_finish(r)) {
    std::string out = r.headline;
    if (!r.how_to_use.empty()) out += "\n\n" + r.how_to_use.front();
    return strip_temp_workspace_prefixes(out);
  }
  std::string out = r.headline + "\n\n";
  if (!r.files.empty()) {
    out += "**What changed**\n";
    for (const std::string& line : r.what_changed) out += "- " + line + "\n";
    out += "\n**Files**\n";
    for (const RichFinalReportFile& f : r.files)
      out += "- `" + f.path + "` \u2014 " + tidy_detail_text(f.note) + ".\n";
  } else {
    out += "Nothing on the machine was created or changed by this run.\n\n";
  }
  out += "\n**Verification**\n";
  for (const RichFinalReportVerification& v : r.verification)
    out += std::string("- ") + (v.ok ? "\u2713" : "\u2717") + " " + v.label + " \u2014 " +
           tidy_detail_text(v.detail) + "\n";
  if (r.verification.empty()) out += "- No earned verification checks were recorded.\n";
  add_list(out, "How to use/check it", r.how_to_use);
  add_list(out, "Still needed", r.still_needed);
  return strip_temp_workspace_prefixes(out);
}

std::optional<std::string> compose_rich_reply(const RunSummaryInputs& in, const PythonCompiler& compile,
                                              const Env& env, FinalReportShelf* keep, int64_t account_id) {
  if (!rich_final_report_enabled(env)) return std::nullopt;
  RichFinalReport report = compose_run_summary(in, compile);
  std::string reply = render_rich_reply(report);
  if (keep != nullptr) keep->put(account_id, reply, rich_final_report_json(report));
  return reply;
}

// The run's rich final report: the answer composer's is kept under its answer; any other caller
// gets the one kept for the answer, else one composed from what it hands over.
std::optional<nlohmann::json> node_final_report(const FinalReportAsk& ask) {
  if (!rich_final_report_enabled()) return std::nullopt;
  if (!ask.keep && ask.reports != nullptr)
    if (std::optional<nlohmann::json> kept = ask.reports->get(ask.account_id, ask.answer)) return kept;
  RichFinalReport report = compose_run_summary({.request = ask.request,
                                                .summary = ask.answer,
                                                .changed_paths = ask.changed_paths,
                                                .issue_lines = ask.issue_lines,
                                                .evidence_paths = ask.evidence_paths,
                                                .status_hint = ask.status_hint},
                                               default_python_compiler());
  nlohmann::json shown = rich_final_report_json(report);
  if (ask.keep && ask.reports != nullptr) ask.reports->put(ask.account_id, ask.answer, shown);
  return shown;
}

// The run's reply as its rendered rich report, the report kept under the reply.
std::optional<std::string> node_rich_final_reply(const RichReplyAsk& ask) {
  return compose_rich_reply({.request = ask.request,
                             .summary = ask.closing_text,
                             .changed_paths = ask.written,
                             .issue_lines = ask.issues,
                             .evidence_paths = ask.touched,
                             .status_hint = std::nullopt},
                            default_python_compiler(), ProcessEnv::instance(), ask.reports, ask.account_id);
}

}  // namespace sivo::operator_::run_gates

#include "operator/verify/page_quality.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "operator/verify/page_fixes.h"
#include "operator/verify/page_text.h"
#include "sivo_operator_verify_embedded.h"

namespace sivo::operator_::verify {
namespace {

std::optional<nlohmann::json> report_object(std::string_view candidate) {
  candidate = text::trim(candidate);
  if (!candidate.starts_with('{')) return std::nullopt;
  auto parsed = parse_json(candidate);
  if (!parsed || !is_page_quality_report(*parsed)) return std::nullopt;
  return std::move(*parsed);
}

std::optional<nlohmann::json> find_report(std::string_view out) {
  const auto lines = text::split_lines(out);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (auto found = report_object(*it)) return found;
  }
  const size_t brace = out.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  return report_object(out.substr(brace));
}

PageDefect read_defect(const nlohmann::json& d) {
  PageDefect defect;
  defect.path = report_string(d, "path");
  if (defect.path.empty()) defect.path = "the page";
  defect.code = report_string(d, "code");
  defect.element = report_string(d, "element");
  if (defect.element.empty()) defect.element = "the page";
  defect.detail = report_string(d, "detail");
  defect.fix = report_string(d, "fix");
  defect.scripted = report_bool(d, "scripted").value_or(false);
  if (defect.code == "contrast") {
    const auto fg = parse_css_rgb(report_string(d, "fg"));
    const auto bg = parse_css_rgb(report_string(d, "bg"));
    if (fg && bg) {
      ContrastData contrast;
      contrast.fg = *fg;
      contrast.bg = *bg;
      if (const auto need = report_number(d, "need")) {
        contrast.need = static_cast<int>(std::clamp(std::round(*need * 10.0), 10.0, 210.0));
      }
      if (d.contains("source") && d["source"].is_object()) {
        const auto& s = d["source"];
        contrast.source = {report_string(s, "kind"), report_string(s, "name"), report_string(s, "value"),
                           report_bool(s, "safe").value_or(false), report_bool(s, "in_html").value_or(false)};
      }
      defect.contrast = contrast;
    }
  }
  return defect;
}

}  // namespace

PageQualityReport read_page_quality_output(const ProcessOutcome& ran) {
  const std::string out(text::trim(text::lossy_utf8(ran.out)));
  PageQualityReport report;
  const auto found = find_report(out);
  if (!found) {
    report = unavailable_page_quality_report("the page-check probe printed no result that could be read");
  } else if (!(found->contains("ok") && (*found)["ok"].is_boolean() && (*found)["ok"].get<bool>())) {
    const std::string reason = report_string(*found, "unavailable");
    report =
        unavailable_page_quality_report(reason.empty() ? "the page-check probe reported no result" : reason);
  } else {
    std::vector<std::pair<std::string, std::string>> titles;  // (path, lower-cased title)
    if (found->contains("pages") && (*found)["pages"].is_array()) {
      for (const auto& page : (*found)["pages"]) {
        ++report.pages;
        const std::string title = text::ascii_lower(text::trim(report_string(page, "title")));
        if (!title.empty()) titles.emplace_back(report_string(page, "path"), title);
        if (!page.contains("defects") || !page["defects"].is_array()) continue;
        for (const auto& d : page["defects"]) {
          auto defect = read_defect(d);
          if (!defect.code.empty()) report.defects.push_back(std::move(defect));
        }
      }
    }
    for (size_t i = 1; i < titles.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (titles[j].second != titles[i].second) continue;
        report.defects.push_back({titles[i].first, "title_duplicate", "head",
                                  "its <title> is the same as " + titles[j].first + "'s",
                                  "give each page its own title naming what is on it", false, std::nullopt});
        break;
      }
    }
    return report;
  }
  if (ran.exit_code != 0) {
    const auto lines = text::split_lines(out);
    const std::string last = lines.empty() ? "" : std::string(lines.back());
    std::string err(text::trim(text::lossy_utf8(ran.err)));
    if (err.size() > 300) err = err.substr(err.size() - 300);
    report.unavailable = "the page-check probe exited " + std::to_string(ran.exit_code) +
                         " (last stdout: " + text::utf8_prefix_chars(last, 160) +
                         "; stderr tail: " + std::string(text::trim(err)) + ")";
  }
  return report;
}

PageQualityReport run_page_quality_probe(BrowserProbes& probes, const std::filesystem::path& page_path,
                                         const std::shared_ptr<CancelToken>& cancel) {
  ProbeRun run;
  run.script_name = "sivo_page_quality.mjs";
  run.script_text = operator_verify_resources::page_quality_mjs();
  run.args = {page_path.string(), std::to_string(kPageQualityPageLimit)};
  run.time_limit = kPageQualityTimeLimit;
  run.cancel = cancel;
  const std::string interpreter = probes.config().node.string();
  auto ran = probes.run(run);
  if (!ran) {
    if (ran.error().message.starts_with("could not stage")) {
      return unavailable_page_quality_report("could not write the page-check script to the temp directory: " +
                                             ran.error().message);
    }
    return unavailable_page_quality_report("the page-check probe did not run with interpreter " +
                                           interpreter + ": " + ran.error().message);
  }
  if (ran->timed_out || ran->cancelled || ran->signal != 0) {
    return unavailable_page_quality_report("the page-check probe did not run with interpreter " +
                                           interpreter + ": " +
                                           (ran->cancelled   ? "cancelled"
                                            : ran->timed_out ? "timed out - killed its process group"
                                                             : "killed"));
  }
  return read_page_quality_output(*ran);
}

PageQualityCheck check_page_quality(BrowserProbes& probes, const std::filesystem::path& page_path,
                                    std::string_view request_text,
                                    const std::shared_ptr<CancelToken>& cancel) {
  PageQualityCheck check;
  check.fixes = fix_page_file(page_path, request_text).fixes;
  check.report = run_page_quality_probe(probes, page_path, cancel);
  return check;
}

}  // namespace sivo::operator_::verify

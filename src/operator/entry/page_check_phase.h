// The page check after a run that produced a web page: the finished page opened in a browser by
// the page-quality probe, faint text colours repaired in the page's own style sheets (kept only
// when a re-measure says it reads better), what remains handed to at most the run's two repair
// builds, and a note for the summary naming what is still wrong.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "operator/entry/play_test_redrive.h"
#include "operator/run/operator_services.h"
#include "operator/verify/page_quality_report.h"
#include "operator/verify/site_finalize.h"

namespace sivo::operator_ {

using verify::PageDefect;
using verify::Rgb;

std::string hex_color(Rgb color);
double relative_luminance(Rgb color);
// True when the colour reads at each background's ratio (an empty list passes).
bool passes_contrast(const std::vector<std::pair<Rgb, double>>& backgrounds, Rgb color);
// One (page, element) per contrast defect, in report order.
std::vector<std::pair<std::string, std::string>> collect_contrast_pairs(
    const std::vector<PageDefect>& defects);
uint8_t defect_rank(std::string_view code);
std::string_view defect_label(std::string_view code);
bool has_repairable_defect(const std::vector<PageDefect>& defects);
std::string normalize_selector(std::string_view selector);

// A text colour to rewrite where the page declares it: a custom property ("var") or a rule.
struct ContrastFix {
  std::string kind, name;
  size_t members = 0;
  Rgb old_color, new_color;
};
// The colours to write, one per source of faint text that has no conflicting colours, at most 12.
std::vector<ContrastFix> plan_contrast_fixes(const std::vector<PageDefect>& defects);
// The page text with the fix written in the last style block that declares it; none when no block
// does.
std::optional<std::string> apply_contrast_fix(std::string_view page, const ContrastFix& fix);

// The page check's findings as the run reads them.
struct PageCheckFindings {
  std::vector<PageDefect> defects;
  std::optional<std::string> error;
  size_t pages = 0;
  std::vector<std::string> fixed_in_place;
};

std::string page_check_log_line(const PageCheckFindings& report, std::string_view file, size_t handed);
std::optional<std::string> page_check_note(const PageCheckFindings& report);
std::string numbered_defect_list(const PageCheckFindings& report);

// What the phase leaves: the note for the summary (none when the page is clean) and the record of
// the check, with the page's stamp when it was made (none when no check is installed).
struct PageCheckOutcome {
  std::optional<std::string> note;
  std::optional<verify::SiteFinalizeRecord> record;
};

// The whole phase on the run's page. `repair_passes` is the run's count of repair builds, shared
// with the play-test re-drive.
boost::asio::awaitable<PageCheckOutcome> run_page_check(server::AppState& state,
                                                        const OperatorServices& services,
                                                        const PlayTestRedrive& how,
                                                        std::filesystem::path page, uint8_t& repair_passes);

// The first of a run's files that is a page.
std::optional<std::string> first_page_of(const std::vector<std::string>& files);

// The page-check and site notes appended to the summary, each once.
void append_closing_notes(OperatorResult& result, const std::optional<std::string>& page_note,
                          const std::optional<std::string>& site_note);

}  // namespace sivo::operator_

// The site finishing after the page check of a run's finished page. First the page is held against
// what the run said at its start (the plan's promises of images, social links, a colour scheme and
// downloads; the several pages it said it would write) and against the site lint (title,
// description, skip link, h1, dates and ages), and what it finds goes to at most the run's two
// repair builds. Then: a game verdict wrongly written into the summary of a document taken out,
// small fixes made in the page itself (extra h1 headings, the html tag's language, a visible focus
// outline, the copyright year), the page as it now stands checked in a browser before a clean
// "done" is reported, the working files this run left in the site's folder moved into "_scratch"
// beside the page, and a closing note naming what is still wrong.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/entry/play_test_redrive.h"
#include "operator/run/build_names.h"
#include "operator/run/operator_result.h"
#include "operator/run/page_verifier.h"
#include "operator/run/run_context.h"
#include "operator/verify/page_text.h"
#include "operator/verify/site_finalize.h"
#include "operator/verify/site_text.h"

namespace sivo::operator_ {

bool mentions_game_verdict(std::string_view text);
using verify::page_uses_canvas_or_3d;
// The summary without its sentences that give a game verdict (a sentence keeps its part before a
// separator when that part gives none and has more than two words).
std::string remove_game_verdicts(std::string_view summary);

// The page with its small fixes made, and what each fixed.
struct PageFixes {
  std::string text;
  std::vector<std::string> made;
};
// `year`: the current year, which a stale copyright year becomes.
PageFixes fix_page_in_place(std::string_view page, int year);

// The file names a page refers to (href, src and url() values, their last path segment).
std::vector<std::string> referred_file_names(std::string_view page);
// Moves the working files this run left beside the page (scripts, logs, backups, screenshots; not
// pages, not files the page refers to, not files the request names) into "_scratch"; the names
// moved. A file last written before `run_started` is the person's and stays, whatever its name.
std::vector<std::string> move_working_files(const std::filesystem::path& page, std::string_view core_request,
                                            std::chrono::system_clock::time_point run_started);

std::string unchecked_note(std::string_view file, std::string_view reason);

// What the run said at its start that the finished site is held against: the promises of its plan
// steps and expected features (the first text of each kind), and the page files it named.
struct SitePlan {
  std::vector<verify::PagePromise> promises;
  std::vector<std::string> page_names;
};
SitePlan site_plan(const std::vector<std::string>& plan_steps, const std::vector<std::string>& features,
                   const std::vector<std::string>& pages);

// Files in the page's folder ending ".html"/".htm" (1 when the folder cannot be listed), and those
// that are neither pages, style sheets, scripts nor pictures (0 when it cannot be listed).
size_t count_html_files(const std::filesystem::path& page);
size_t count_downloadable_files(const std::filesystem::path& page);

// What holding the page against the plan and the lint found.
struct SiteCheck {
  std::vector<verify::SiteFinding> lint;
  std::vector<verify::SiteFinding> gaps;
  size_t on_disk = 0;
  bool one_file = false;  // several pages were named and one page file is on disk
  std::vector<std::string> items;  // for a repair build
};
SiteCheck check_site(const std::filesystem::path& page, std::string_view text, const SitePlan& plan,
                     std::chrono::system_clock::time_point now);
// The repair items: the promise gaps, the one-file item, then the lint findings a model must fix
// (the others are fixed in place).
std::vector<std::string> site_repair_items(const std::vector<verify::SiteFinding>& gaps, bool one_file,
                                           const std::vector<std::string>& page_names,
                                           const std::vector<verify::SiteFinding>& lint);
// The first six items numbered, and a line for the rest.
std::string numbered_site_items(const std::vector<std::string>& items);

// What the finishing is given besides the run and its page.
struct SiteFinalizeInputs {
  // What has checked the run's pages so far.
  std::vector<verify::SiteFinalizeRecord> records;
  PageVerifier* verifier = nullptr;  // none: no browser check is installed
  BuildNames* build_names = nullptr;  // the node's
  // Now, read once: the year and date the page is held to, in the local time zone.
  std::chrono::system_clock::time_point now;
  // When the run started: files older than that are not the run's own.
  std::chrono::system_clock::time_point run_started;
  SitePlan plan;
};

// The start of the finishing: the page read, and a game verdict in a document's summary taken out.
struct SiteStart {
  std::optional<std::string> text;  // none: the page could not be read
  bool verdict_corrected = false;
};
SiteStart start_site_finalize(const RunContext& run, const std::filesystem::path& page, OperatorResult& result);

// The finishing after the repair passes: the in-place fixes, the browser check of the page as it
// stands, the working files moved, the note, and the site's names remembered.
std::optional<std::string> finish_site_finalize(const RunContext& run, const std::filesystem::path& page,
                                                OperatorResult& result, const SiteStart& start,
                                                const SiteFinalizeInputs& in);

// The whole phase on the run's page: the start, the check against the plan with its repair
// builds (counted in `repair_passes`, the run's count shared with the play-test and the page check),
// then the finishing. May rewrite the result's summary, status and files; the site's note.
boost::asio::awaitable<std::optional<std::string>> run_site_finalize(server::AppState& state,
                                                                     const PlayTestRedrive& how,
                                                                     std::filesystem::path page,
                                                                     SiteFinalizeInputs in, uint8_t& repair_passes,
                                                                     OperatorResult& result);

}  // namespace sivo::operator_

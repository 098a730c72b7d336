// The site finishing after the page check of a run's finished page: a game verdict wrongly written
// into the summary of a document taken out, small fixes made in the page itself (extra h1
// headings, the html tag's language, a visible focus outline), the page as it now stands checked
// in a browser before a clean "done" is reported, and the run's own working files moved out of
// the site's folder into "_scratch" beside the page.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/build_names.h"
#include "operator/run/operator_result.h"
#include "operator/run/page_verifier.h"
#include "operator/run/run_context.h"
#include "operator/verify/site_finalize.h"

namespace sivo::operator_ {

bool mentions_game_verdict(std::string_view text);
bool page_uses_canvas_or_3d(std::string_view text);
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
// Moves the run's working files beside the page (scripts, logs, backups, screenshots; not pages, not
// files the page refers to, not files the request names) into "_scratch"; the names moved.
std::vector<std::string> move_working_files(const std::filesystem::path& page, std::string_view core_request);

std::string unchecked_note(std::string_view file, std::string_view reason);

// The whole finishing on the run's page: may rewrite the result's summary, status and files. A
// "done" (or a run whose game verdict was taken out) must have had its page checked in a browser as
// it now stands: by a record of the checks so far, else by the verifier's page-quality probe (kind
// "page check"; none: no browser check is installed); with
// neither the run is "partial" and the note says the page is unchecked. Otherwise the note names
// what the markup audit still finds wrong, if anything. Last, the names the finished site goes by
// join its conversation's list in `build_names` (the node's). `now` gives the year a copyright line is
// set to, in the local time zone.
std::optional<std::string> run_site_finalize(const RunContext& run, const std::filesystem::path& page,
                                             OperatorResult& result,
                                             const std::vector<verify::SiteFinalizeRecord>& records,
                                             PageVerifier* verifier, BuildNames& build_names,
                                             std::chrono::system_clock::time_point now);

}  // namespace sivo::operator_

// The light recovery of a run asked for one web page that its own work left missing: the page is
// written from the single-file website template and checked like any built page. It runs only for
// a run the output checks left done, and never runs for a page the request edits or that the person already
// had, nor for an output that is not an HTML file: a fix request that names a file as context is
// never answered with a template page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/dispatch.h"
#include "operator/run/worktree_lifecycle.h"

namespace sivo::operator_ {

// What the recovery is decided on: the request, the dispatch's facts, the named outputs where the
// run worked (in their order) and the run's status after the output checks.
struct WebsiteRecoveryInput {
  std::string_view task;
  const DispatchFacts* facts = nullptr;
  const std::vector<std::filesystem::path>* outputs = nullptr;
  std::string_view status;
};

// The page to write when the recovery is due: the run is still "done" after the output checks (a
// page the count check already reported missing is left reported, not papered over), the request
// names a kind of web page and exactly one output, an HTML file that is not on disk and was not
// there when the run began, and the request neither edits existing outputs nor asks for a fix.
// None otherwise.
std::optional<std::filesystem::path> website_recovery_target(const WebsiteRecoveryInput& in);

// The recovered page's text becomes the run's summary and the run "done"; the issue lines the page
// mends go and the recovery's own line joins them; the written files join the changed files.
void apply_website_recovery(PipelineState& st, std::string_view text,
                            const std::vector<std::string>& written);

inline constexpr std::string_view kWebsiteRecoveryLabel = "Recovery: generating fallback single-file website";
inline constexpr std::string_view kWebsiteRecoveryIssue =
    "Continued with a lighter single-file website recovery path.";

}  // namespace sivo::operator_

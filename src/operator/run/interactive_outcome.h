// Whether the run builds one interactive page, and how such a build that did not make its page
// ends the run. The builder's failure
// (an error, a failed build, or a model-directed build that stopped short and said where) closes
// the run "incomplete", its words saying that the page was not built and why; a page the builder
// shipped with caveats ("partial"), a cancel or a question keeps the builder's own word.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "operator/run/operator_result.h"
#include "operator/run/run_context.h"

namespace sivo::operator_ {

inline constexpr std::string_view kInteractiveNotBuilt = "the interactive browser artifact was not built";
inline constexpr std::string_view kVisualPageNotBuilt = "the visual single-page build was not completed";

// The request wants generated pictures: its read says so, it names things that each need their own
// picture, or its read makes a web page or a game without saying it needs none.
bool request_wants_generated_pictures(const RequestRead& read,
                                      const std::vector<std::string>& picture_subjects);

// The visual page's file: the first named .html or .htm output unless the request names
// "index.html", else index.html; a relative one inside the build folder.
std::filesystem::path visual_page_target(std::string_view core_request,
                                         const std::vector<std::string>& named_outputs,
                                         const std::filesystem::path& build_dir);

// The text shown for an unfinished build: the trimmed detail alone when it already says the build
// is still going ("keep building", "keep repairing", "still converging", "did not converge",
// "max iteration", "iteration ceiling", any case), else headline + ": " + detail.
std::string word_build_outcome(std::string_view headline, std::string_view detail);

// How a model-directed build's own "incomplete" report begins: the kernel writes it when its loop
// stops short of a verified page, and the run reads it to end "incomplete" without a fallback.
inline constexpr std::string_view kModelDirectedIncomplete = "MODEL_DIRECTED_BUILD_INCOMPLETE:";

// True when the builder's text is a model-directed build's own "incomplete" report (it begins with
// the marker, case and all).
bool is_model_directed_incomplete(std::string_view text);

// The run's ending of a page build's result: a failure becomes "incomplete" with the outcome worded
// under the headline as its summary; anything else is left as the builder gave it. True when the
// result was a failure.
bool settle_interactive_build_failure(OperatorResult& result,
                                      std::string_view headline = kInteractiveNotBuilt);

}  // namespace sivo::operator_

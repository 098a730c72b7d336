// Whether the run builds one interactive page, and how such a build that did not make its page
// ends the run. The builder's failure
// (an error, a failed build, or a model-directed build that stopped short and said where) closes
// the run "incomplete", its words saying that the page was not built and why; a page the builder
// shipped with caveats ("partial"), a cancel or a question keeps the builder's own word.
#pragma once

#include <string>
#include <string_view>

#include "core/env.h"
#include "operator/run/operator_result.h"

namespace sivo::operator_ {

struct Run;

// The builder decision: the request is one interactive page or game, built as one web file. Every
// later route of the run (the read shortcut, the project routes) is taken only when it is not.
bool run_takes_interactive_build(const Run& run, const Env& env);

inline constexpr std::string_view kInteractiveNotBuilt = "the interactive browser artifact was not built";

// The text shown for an unfinished build: the trimmed detail alone when it already says the build
// is still going ("keep building", "keep repairing", "still converging", "did not converge",
// "max iteration", "iteration ceiling", any case), else headline + ": " + detail.
std::string word_build_outcome(std::string_view headline, std::string_view detail);

// True when the builder's text is a model-directed build's own "incomplete" report.
bool is_model_directed_incomplete(std::string_view text);

// The run's ending of an interactive build's result: a failure becomes "incomplete" with the
// worded outcome as its summary; anything else is left as the builder gave it. True when the
// result was a failure.
bool settle_interactive_build_failure(OperatorResult& result);

}  // namespace sivo::operator_

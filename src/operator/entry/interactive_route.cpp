#include "operator/entry/interactive_route.h"

#include <algorithm>

#include "core/text.h"
#include "operator/entry/operator_run.h"
#include "operator/entry/per_file_build.h"
#include "operator/run/builder_decision.h"
#include "operator/run/dispatch.h"
#include "operator/run/route_tests.h"
#include "operator/text/path_forms.h"
#include "operator/text/request/shapes.h"

namespace sivo::operator_ {

bool run_takes_interactive_build(const Run& run, const Env& env) {
  // One file of a build made file by file is that file: the script of an interactive page is no
  // page, and its run must not make the page in its place.
  if (text::trim(run.frame.core_request).starts_with(kSingleFileMarker) &&
      std::ranges::none_of(run.facts.named_outputs,
                           [](const std::string& name) { return has_html_or_htm_extension(name); }))
    return false;
  return wants_interactive_web_builder(run.frame.core_request, run.facts.edits_existing_output,
                                       run.facts.code_task, run.facts.named_outputs, run.ctx->request_read(),
                                       clean_build_loop_flag(env));
}

bool run_takes_visual_page_build(const Run& run, const std::vector<std::string>& picture_subjects) {
  const RequestRead read = run.ctx->request_read();
  const std::string& core = run.frame.core_request;
  if (desktop_route_decision(core, read, run.ctx->desktop_route) || run.facts.edits_existing_output ||
      request_is_interactive_artifact(read))
    return false;
  if (!request_wants_generated_pictures(read, picture_subjects)) return false;
  return mentions_web_page(core) || text::ascii_lower(core).find("index.html") != std::string::npos;
}

VisualPageBuild visual_page_build(const Run& run) {
  VisualPageBuild build;
  build.target = visual_page_target(run.frame.core_request, run.facts.named_outputs, run.build.build_dir);
  // The clean-build switch plays no part here: the page is written whole when a visual page of
  // its kind is.
  build.full_file = wants_full_file_page_build(run.frame.core_request, build.target,
                                               run.facts.edits_existing_output, run.ctx->request_read());
  build.label = build.full_file
                    ? "Fresh visual single-page build - authoring the complete file in one large pass, "
                      "then verifying the artifact..."
                    : "Visual single-page build - planning assets, authoring the page, and verifying the "
                      "artifact...";
  build.outcome_label = build.full_file ? "visual_asset_full_file" : "visual_asset_incremental";
  return build;
}

}  // namespace sivo::operator_

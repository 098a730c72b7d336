#include "operator/run/interactive_outcome.h"

#include "core/text.h"
#include "operator/run/builder_decision.h"
#include "operator/run/dispatch.h"
#include "operator/run/operator_run.h"
#include "operator/run/route_tests.h"
#include "operator/text/path_forms.h"
#include "operator/text/request_shapes.h"

namespace sivo::operator_ {

bool run_takes_interactive_build(const Run& run, const Env& env) {
  return wants_interactive_web_builder(run.frame.core_request, run.facts.edits_existing_output,
                                       run.facts.code_task, run.facts.named_outputs, run.ctx->request_read(),
                                       clean_build_loop_flag(env));
}

std::string word_build_outcome(std::string_view headline, std::string_view detail) {
  const std::string trimmed(text::trim(detail));
  const std::string lower = text::ascii_lower(trimmed);
  for (std::string_view still : {"keep building", "keep repairing", "still converging", "did not converge",
                                 "max iteration", "iteration ceiling"})
    if (lower.find(still) != std::string::npos) return trimmed;
  return std::string(headline) + ": " + std::string(detail);
}

bool is_model_directed_incomplete(std::string_view text) {
  return text.starts_with(kModelDirectedIncomplete);
}

bool request_wants_generated_pictures(const RequestRead& read,
                                      const std::vector<std::string>& picture_subjects) {
  if (read.needs_generated_pictures == Tristate::yes || !picture_subjects.empty()) return true;
  return read.needs_generated_pictures != Tristate::no && (read.makes == "web_page" || read.makes == "game");
}

bool run_takes_visual_page_build(const Run& run, const std::vector<std::string>& picture_subjects) {
  const RequestRead read = run.ctx->request_read();
  const std::string& core = run.frame.core_request;
  if (desktop_route_decision(core, read) || run.facts.edits_existing_output ||
      request_is_interactive_artifact(read))
    return false;
  if (!request_wants_generated_pictures(read, picture_subjects)) return false;
  return mentions_web_page(core) || text::ascii_lower(core).find("index.html") != std::string::npos;
}

std::filesystem::path visual_page_target(std::string_view core_request,
                                         const std::vector<std::string>& named_outputs,
                                         const std::filesystem::path& build_dir) {
  std::string target = "index.html";
  if (text::ascii_lower(core_request).find("index.html") == std::string::npos) {
    for (const auto& output : named_outputs) {
      const std::string ext = lower_file_extension(output);
      if (ext == "html" || ext == "htm") {
        target = output;
        break;
      }
    }
  }
  if (is_absolute_path(target)) return target;
  return build_dir / target;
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

bool settle_interactive_build_failure(OperatorResult& result, std::string_view headline) {
  const bool failed = is_model_directed_incomplete(result.summary) || result.status == "error" ||
                      result.status == "failed" || result.status == "incomplete";
  if (!failed) return false;
  result.summary = word_build_outcome(headline, result.summary);
  result.status = "incomplete";
  return true;
}

}  // namespace sivo::operator_

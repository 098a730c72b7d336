#include "operator/run/interactive_outcome.h"

#include "core/text.h"
#include "operator/run/builder_decision.h"
#include "operator/run/dispatch.h"
#include "operator/run/route_tests.h"
#include "operator/text/path_forms.h"
#include "operator/text/request/shapes.h"

namespace sivo::operator_ {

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

bool settle_interactive_build_failure(OperatorResult& result, std::string_view headline) {
  const bool failed = is_model_directed_incomplete(result.summary) || result.status == "error" ||
                      result.status == "failed" || result.status == "incomplete";
  if (!failed) return false;
  result.summary = word_build_outcome(headline, result.summary);
  result.status = "incomplete";
  return true;
}

}  // namespace sivo::operator_

#include "operator/code_checks/requested_exports.h"

#include <algorithm>

#include "artifacts/artifact_file.h"
#include "core/text.h"
#include "operator/code_checks/run_helpers.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::code_checks {

namespace {

// The summary once it says the export could not be completed, said only once.
void prefix_summary(PipelineState& st, std::string_view lead) {
  if (text::ascii_lower(st.summary).find("could not complete") != std::string::npos) return;
  st.summary = std::string(lead) + "\n\n" + st.summary;
}

}  // namespace

std::vector<std::string> failed_artifact_validations(const std::vector<std::string>& files,
                                                     const std::vector<std::string>& extensions) {
  std::vector<std::string> failures;
  for (const auto& file : files) {
    if (!has_extension_in(file, extensions)) continue;
    if (auto message = artifacts::validate_artifact_file(file, extensions))
      failures.push_back(file + ": " + *message);
  }
  return failures;
}

void check_requested_exports(const std::vector<std::string>& extensions,
                             std::filesystem::file_time_type since, std::string_view home,
                             std::string_view shared_tmp, PipelineState& st) {
  if (extensions.empty()) return;
  for (auto& found : search_common_user_folders(extensions, since, home, shared_tmp))
    if (std::ranges::find(st.files_changed, found) == st.files_changed.end())
      st.files_changed.push_back(found);
  const auto matching = std::ranges::count_if(
      st.files_changed, [&](const std::string& file) { return has_extension_in(file, extensions); });
  const std::string listed = join_texts(extensions, ", ");
  if (matching == 0) {
    st.issues.push_back("Task incomplete: no requested output artifact found for extension(s): " + listed +
                        ".");
    st.final_status = "error";
    prefix_summary(st,
                   "Could not complete the requested export: no verified output artifact was created for "
                   "extension(s): " +
                       listed + ".");
    return;
  }
  const std::vector<std::string> failures = failed_artifact_validations(st.files_changed, extensions);
  if (failures.empty()) return;
  if (std::cmp_greater_equal(failures.size(), matching)) {
    st.issues.push_back("Task incomplete: requested output artifact(s) failed validation: " +
                        join_texts(failures, "; "));
    st.final_status = "error";
    prefix_summary(st, "Could not complete the requested export: output artifact validation failed.");
    return;
  }
  st.issues.push_back("Some requested output artifact(s) failed validation: " + join_texts(failures, "; "));
}

}  // namespace sivo::operator_::code_checks

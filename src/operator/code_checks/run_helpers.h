// Small stateless helpers the operator's run, its request routes, the execute phase and the
// template builds use while they read a request, look for files, shape plan items and write
// short notes into prompts. None keeps state; one that cannot read something gives the empty or
// false answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/pipeline_steps/run_plan.h"
#include "operator/run/run_context.h"

namespace sivo::db {
struct MemoryAccess;
}

namespace sivo::operator_::code_checks {

using pipeline_steps::RunPlanItem;

// "<path> is not a file" / "<path> is empty" for each listed path that exists but is not a
// non-empty regular file (an empty file is fine when the request asks for one).
std::vector<std::string> deliverable_problems(std::string_view request, const std::vector<std::string>& paths,
                                              std::string_view home);
struct RecentFileFilter {
  std::vector<std::string> extensions;  // compared ignoring ASCII case
  std::filesystem::file_time_type since;
  size_t max_depth = 8;
  bool always_enter = true;  // false: only subfolders modified at or after `since`
};
// Adds the regular files under `folder` (down to the filter's depth) with one of the extensions
// modified at or after `since`. A folder named "target", "node_modules" or ".git", the root
// included, is not walked; links are neither followed nor taken.
void collect_recent_files(const std::filesystem::path& folder, const RecentFileFilter& filter, size_t depth,
                          std::vector<std::string>& found);
// Recently written files with one of the extensions in /tmp, the temporary folder and the home
// folder's sivora, Downloads, Desktop and Documents; sorted, each once.
std::vector<std::string> search_common_user_folders(const std::vector<std::string>& extensions,
                                                    std::filesystem::file_time_type since,
                                                    std::string_view home,
                                                    std::string_view shared_tmp = "/tmp");
// The path's extension (after the last dot of its last part; ".bashrc" has none) is one of them,
// ignoring ASCII case.
bool has_extension_in(const std::filesystem::path& path, const std::vector<std::string>& extensions);
// Nothing for fewer than two steps; else "plan-<n>-<slug>" items, blank steps counted but skipped.
std::vector<RunPlanItem> plan_steps_to_nodes(const std::vector<std::string>& steps);
std::vector<RunPlanItem> spec_acceptance_items(const std::vector<std::string>& criteria);
// (The research evidence buffer is the research phase's own: pipeline_steps::append_research_evidence.)
bool is_test_file_path(std::string_view path);
void push_unique(std::vector<std::string>& list, std::string item);
// The words joined by single blanks, cut to `count` characters.
std::string collapse_whitespace_prefix(std::string_view text, size_t count);
std::string skill_name_from_path(const std::filesystem::path& path);
void collect_skill_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);
// The learned preference lines of the memory's current account, at most six: "- " and the text
// (white space collapsed, past 200 characters cut with "...") of each fact whose key starts with
// "preference" or names a communication, response or coding style or a "_pref"; blank facts and
// a failed read give none.
std::vector<std::string> recall_user_preferences(const db::MemoryAccess& memory);
// The note of the user's response ratings for the prompt; nothing without ratings.
std::optional<std::string> build_rating_preferences_note(const db::MemoryAccess& memory);

}  // namespace sivo::operator_::code_checks

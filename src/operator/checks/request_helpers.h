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

#include "operator/branches/run_plan.h"
#include "operator/run/run_context.h"

namespace sivo::db {
struct MemoryAccess;
}

namespace sivo::operator_::checks {

using branches::RunPlanItem;

// The request aims at this program's own source, or (unless the read says it changes no files)
// it uses a source-edit phrase or a self-reference and change word.
bool is_own_source_repo_task(std::string_view request, const RequestRead& read);
// "<path> is not a file" / "<path> is empty" for each listed path that exists but is not a
// non-empty regular file (an empty file is fine when the request asks for one).
std::vector<std::string> deliverable_problems(std::string_view request, const std::vector<std::string>& paths,
                                              std::string_view home);
// Recently written files with one of the extensions in /tmp, the temporary folder and the home
// folder's sivora, Downloads, Desktop and Documents; sorted, each once.
std::vector<std::string> search_common_user_folders(const std::vector<std::string>& extensions,
                                                    std::filesystem::file_time_type since,
                                                    std::string_view home,
                                                    std::string_view shared_tmp = "/tmp");
// The path's extension (after the last dot of its last part; ".bashrc" has none) is one of them,
// ignoring ASCII case.
bool has_extension_in(const std::filesystem::path& path, const std::vector<std::string>& extensions);
// small 1, feature 3, whole_project 5, otherwise 2.
int request_complexity_tier(const RequestRead* read);
// Nothing for fewer than two steps; else "plan-<n>-<slug>" items, blank steps counted but skipped.
std::vector<RunPlanItem> plan_steps_to_nodes(const std::vector<std::string>& steps);
std::vector<RunPlanItem> spec_acceptance_items(const std::vector<std::string>& criteria);
// Pieces between line breaks, full stops and semicolons, empty ones kept.
std::vector<std::string_view> split_sentences(std::string_view text);
bool is_conditional_or_negated_sentence(std::string_view sentence);
// (The research evidence buffer is the research phase's own: branches::append_research_evidence.)
std::string resolve_against_base(const std::filesystem::path& base, const std::filesystem::path& path);
bool is_test_file_path(std::string_view path);
void push_unique(std::vector<std::string>& list, std::string item);
// The first piece of the text (two characters or more, with a slash) that names an existing folder.
std::optional<std::string_view> first_existing_folder_in_text(std::string_view text);
void append_bullet_group(std::string& out, std::string_view heading, const std::vector<std::string>& items);
// The words joined by single blanks, cut to `count` characters.
std::string collapse_whitespace_prefix(std::string_view text, size_t count);
std::string skill_name_from_path(const std::filesystem::path& path);
void collect_skill_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);
// Words of letters, digits, '-', '.', '/' and '_', lower-cased, three bytes or more, not stop words.
std::vector<std::string> keywords_of(std::string_view text, const std::vector<std::string>& stop_words);
// The note of the user's response ratings for the prompt; nothing without ratings.
std::optional<std::string> build_rating_preferences_note(const db::MemoryAccess& memory);

}  // namespace sivo::operator_::checks

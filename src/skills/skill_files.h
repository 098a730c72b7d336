// Skills that live as files: a folder named after the skill holding "SKILL.md", or a single
// "<name>.md". Reference skills (beside the program's sources, its tools folder, the person's own
// skill folders) are read but never changed; learned skills are the ones the operator writes with
// `skill_manage` and reads back with `skill_view`, in the learned-skills folder. File contents are
// opaque text here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/result.h"

namespace sivo::skills {

// The most a skill file may hold.
inline constexpr size_t kSkillFileMaxBytes = 102400;

// SIVO_LEARNED_SKILLS_DIR when set and not blank (trimmed), else `.sivo/learned-skills` in the
// home; nothing without either. Neither tested nor made.
std::optional<std::filesystem::path> learned_skills_dir(const Env& env);

// The learned folders to search: the learned-skills folder first, then the home's older places
// (`.sivora/learned_skills`, `.sivora/learned-skills`, `.sivo/learned-skills`) in path order without
// repeats. The shared temporary folder is never searched: anyone on the machine can write there.
std::vector<std::filesystem::path> collect_skill_search_dirs(const Env& env);

// The root of the program's own repository: SIVO_REPO_ROOT (trimmed) when it names a folder, else
// the checkout the program was built from when it exists, else the home folder.
std::optional<std::filesystem::path> resolve_repo_root(const Env& env);

// The reference folders, in path order without repeats: `skills`, `server/skills` and
// `.claude/skills` of the build checkout, the repository root's `.sivo/tools`, and the home's
// `.sivora/skills`, `.sivo/skills`, `.claude/skills` and `.codex/skills`.
std::vector<std::filesystem::path> list_skill_search_dirs(const Env& env);

// The name rule both tools share: the refusal text, or nothing for a valid name.
std::optional<std::string> skill_name_refusal(std::string_view name);

// The `skill_view` tool: the whole text of the first `<name>/SKILL.md` or `<name>.md`, folder by
// folder (reference folders, then learned ones), or its refusal.
std::string run_skill_view(const Env& env, std::string_view name);

// The `skill_manage` tool: "create", "edit", "patch" or "delete" of a learned skill; every failure
// is an answer beginning with "Error". Text the learned-instruction screen quarantines is never
// written. A write goes through a temporary file of its own in the
// same folder and replaces the target by rename, so no reader ever sees half a file.
std::string run_skill_manage_tool(const Env& env, std::string_view action, std::string_view name,
                                  std::string_view content, std::string_view old_string,
                                  std::string_view new_string);

// Skill candidates: skills the operator distilled from outside material (a video) that wait for the
// device owner. They lie in the learned-skills folder's ".candidates" folder, which `skill_view` never
// reads (no skill name begins with a dot), one `<id>/SKILL.md` each, until the owner promotes one
// into the learned skills. The id follows the name rule of the skill tools.
std::optional<std::filesystem::path> skill_candidates_dir(const Env& env);
// Writes (or replaces) the candidate, screened like every learned skill; its path, or the error.
Result<std::filesystem::path> write_skill_candidate(const Env& env, std::string_view id,
                                                    std::string_view text);
// The ids of the candidates waiting, in name order.
std::vector<std::string> list_skill_candidates(const Env& env);
// The candidate moved into the learned skills (replacing a learned skill of that id), screened
// again first; the learned skill's path, or the error.
Result<std::filesystem::path> promote_skill_candidate(const Env& env, std::string_view id);

}  // namespace sivo::skills

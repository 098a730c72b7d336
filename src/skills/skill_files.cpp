#include "skills/skill_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>

#include "core/text.h"
#include "core/whole_file.h"
#include "core/user_folders.h"
#include "learning/instruction_screen.h"

namespace sivo::skills {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> sorted_unique(std::vector<fs::path> dirs) {
  std::ranges::sort(dirs);
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The whole text of a regular file; a folder by that name opens but is no file to read.
std::optional<std::string> read_text(const fs::path& path) { return read_whole_file(path); }

// A temporary name no other writer of this or another process picks: the process id and random
// bits, beside the target so that the rename stays on one file system.
fs::path temporary_beside(const fs::path& target) {
  std::random_device device;
  const uint64_t bits = (static_cast<uint64_t>(device()) << 32) | device();
  return target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(bits) + ".tmp");
}

// Writes `content` over `target` through a temporary file; the failure text ("{write}: why" or
// "{finish}: why"), or nothing.
std::optional<std::string> replace_file(const fs::path& target, std::string_view content,
                                        std::string_view write, std::string_view finish) {
  const fs::path temporary = temporary_beside(target);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return std::string(write) + ": " + std::error_code(errno, std::generic_category()).message();
    }
  }
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::string(finish) + ": " + ec.message();
  }
  return std::nullopt;
}

// The learned skill's file: the folder form before the flat one; nothing when neither is there.
std::optional<fs::path> learned_target(const fs::path& learned, std::string_view name) {
  const fs::path folder_form = learned / std::string(name) / "SKILL.md";
  if (is_file(folder_form)) return folder_form;
  const fs::path flat = learned / (std::string(name) + ".md");
  if (is_file(flat)) return flat;
  return std::nullopt;
}

size_t count_occurrences(std::string_view text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

std::string in_quotes(std::string_view name) { return "'" + std::string(name) + "'"; }

// A learned skill is prompt text for later runs: text that would move a safety boundary is never
// written. The refusal, or nothing.
std::optional<std::string> screen_refusal(std::string_view content) {
  const learning::InstructionScreen screen = learning::screen_learned_instruction(content);
  if (!screen.quarantined) return std::nullopt;
  std::string matched;
  for (const std::string& token : screen.matched_tokens)
    matched += (matched.empty() ? "" : ", ") + in_quotes(token);
  return "Error: the skill text would move a safety boundary (" + matched + "); nothing was written";
}

}  // namespace

std::optional<fs::path> learned_skills_dir(const Env& env) {
  if (auto set = env::non_blank(env, "SIVO_LEARNED_SKILLS_DIR"))
    return fs::path(std::string(text::trim(*set)));
  if (auto home = home_dir(env)) return *home / ".sivo" / "learned-skills";
  return std::nullopt;
}

std::vector<fs::path> collect_skill_search_dirs(const Env& env) {
  std::vector<fs::path> rest;
  if (auto home = home_dir(env)) {
    rest.push_back(*home / ".sivora" / "learned_skills");
    rest.push_back(*home / ".sivora" / "learned-skills");
    rest.push_back(*home / ".sivo" / "learned-skills");
  }
  const std::optional<fs::path> learned = learned_skills_dir(env);
  rest = sorted_unique(std::move(rest));
  std::vector<fs::path> dirs;
  if (learned) dirs.push_back(*learned);
  for (fs::path& dir : rest)
    if (!learned || dir != *learned) dirs.push_back(std::move(dir));
  return dirs;
}

std::optional<fs::path> resolve_repo_root(const Env& env) {
  if (auto set = env::non_blank(env, "SIVO_REPO_ROOT")) {
    const fs::path root(std::string(text::trim(*set)));
    if (is_folder(root)) return root;
  }
  const fs::path built(SIVO_BUILD_REPO_ROOT);
  if (is_folder(built)) return built;
  return home_dir(env);
}

std::vector<fs::path> list_skill_search_dirs(const Env& env) {
  std::vector<fs::path> dirs;
  const fs::path built(SIVO_BUILD_REPO_ROOT);
  for (const fs::path& sub :
       {fs::path("skills"), fs::path("server") / "skills", fs::path(".claude") / "skills"})
    dirs.push_back(built / sub);
  if (auto root = resolve_repo_root(env)) dirs.push_back(*root / ".sivo" / "tools");
  if (auto home = home_dir(env)) {
    for (const char* product : {".sivora", ".sivo", ".claude", ".codex"})
      dirs.push_back(*home / product / "skills");
  }
  return sorted_unique(std::move(dirs));
}

std::optional<std::string> skill_name_refusal(std::string_view name) {
  if (name.empty()) return "Error: name is required";
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return "Error: name must contain only lowercase letters, numbers, hyphens, and underscores";
  }
  if (name.size() > 64) return "Error: name must be 64 characters or less";
  return std::nullopt;
}

std::string run_skill_view(const Env& env, std::string_view name) {
  if (auto refused = skill_name_refusal(name)) return *refused;
  std::vector<fs::path> dirs = list_skill_search_dirs(env);
  for (fs::path& dir : collect_skill_search_dirs(env)) dirs.push_back(std::move(dir));
  for (const fs::path& dir : dirs) {
    if (auto text = read_text(dir / std::string(name) / "SKILL.md")) return *text;
    if (auto text = read_text(dir / (std::string(name) + ".md"))) return *text;
  }
  return "Skill " + in_quotes(name) +
         " not found. Use skill_manage(action='create') to add it, or call build_available_skills_index to "
         "see what "
         "is available.";
}

std::string run_skill_manage_tool(const Env& env, std::string_view action, std::string_view name,
                                  std::string_view content, std::string_view old_string,
                                  std::string_view new_string) {
  if (auto refused = skill_name_refusal(name)) return *refused;
  for (const fs::path& dir : list_skill_search_dirs(env)) {
    if (is_file(dir / std::string(name) / "SKILL.md") || is_file(dir / (std::string(name) + ".md")))
      return "Error: " + in_quotes(name) +
             " is a built-in skill and cannot be modified via skill_manage. Use the codebase editor to "
             "update "
             "built-in skills.";
  }
  const std::optional<fs::path> learned = learned_skills_dir(env);
  if (!learned) return "Error: no learned-skills folder (neither SIVO_LEARNED_SKILLS_DIR nor a home folder)";
  if (action == "create" || action == "edit") {
    if (content.empty()) return "Error: content is required for action='" + std::string(action) + "'";
    if (content.size() > kSkillFileMaxBytes) return "Error: skill content too large (max 100 KB)";
    if (auto refused = screen_refusal(content)) return *refused;
  }
  if (action == "create") {
    const fs::path folder = *learned / std::string(name);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return "Error creating skill directory: " + ec.message();
    // The folder holds learned prompt text: the owner's alone.
    fs::permissions(*learned, fs::perms::owner_all, fs::perm_options::replace, ec);
    const fs::path target = folder / "SKILL.md";
    if (auto failed = replace_file(target, content, "Error writing skill", "Error finalising skill file"))
      return *failed;
    return "Skill " + in_quotes(name) + " created at " + target.string();
  }
  if (action == "edit") {
    const std::optional<fs::path> target = learned_target(*learned, name);
    if (!target)
      return "Error: skill " + in_quotes(name) + " not found. Use action='create' to add a new skill.";
    if (auto failed = replace_file(*target, content, "Error writing skill", "Error finalising skill file"))
      return *failed;
    return "Skill " + in_quotes(name) + " updated at " + target->string();
  }
  if (action == "patch") {
    if (old_string.empty()) return "Error: old_string is required for action='patch'";
    const std::optional<fs::path> target = learned_target(*learned, name);
    if (!target)
      return "Error: skill " + in_quotes(name) +
             " not found in learned-skills. Use action='create' to add it first.";
    const std::optional<std::string> text = read_text(*target);
    if (!text)
      return "Error reading skill " + in_quotes(name) + ": " +
             std::error_code(errno, std::generic_category()).message();
    const size_t found = count_occurrences(*text, old_string);
    if (found == 0)
      return "Error: old_string not found in skill " + in_quotes(name) +
             ". Verify the exact text with skill_view first.";
    if (found > 1)
      return "Error: old_string found " + std::to_string(found) + " times in skill " + in_quotes(name) +
             " - must be unique. Add more context to make the match unique.";
    std::string patched = *text;
    patched.replace(patched.find(old_string), old_string.size(), new_string);
    if (patched.size() > kSkillFileMaxBytes) return "Error: skill content too large (max 100 KB)";
    if (auto refused = screen_refusal(patched)) return *refused;
    if (auto failed =
            replace_file(*target, patched, "Error writing patched skill", "Error finalising patched skill"))
      return *failed;
    return "Skill " + in_quotes(name) + " patched successfully";
  }
  if (action == "delete") {
    const fs::path folder = *learned / std::string(name);
    const fs::path flat = *learned / (std::string(name) + ".md");
    std::error_code ec;
    if (is_folder(folder)) {
      fs::remove_all(folder, ec);
    } else if (is_file(flat)) {
      fs::remove(flat, ec);
    } else {
      return "Error: skill " + in_quotes(name) + " not found";
    }
    if (ec) return "Error deleting skill " + in_quotes(name) + ": " + ec.message();
    return "Skill " + in_quotes(name) + " deleted";
  }
  return "Error: unknown action " + in_quotes(action) + ". Use create, edit, patch, or delete.";
}

std::optional<fs::path> skill_candidates_dir(const Env& env) {
  const std::optional<fs::path> learned = learned_skills_dir(env);
  if (!learned) return std::nullopt;
  return *learned / ".candidates";
}

Result<fs::path> write_skill_candidate(const Env& env, std::string_view id, std::string_view text) {
  if (auto refused = skill_name_refusal(id)) return fail(*refused);
  if (text.size() > kSkillFileMaxBytes) return fail("Error: skill content too large (max 100 KB)");
  if (auto refused = screen_refusal(text)) return fail(*refused);
  const std::optional<fs::path> candidates = skill_candidates_dir(env);
  if (!candidates)
    return fail("Error: no learned-skills folder (neither SIVO_LEARNED_SKILLS_DIR nor a home folder)");
  const fs::path folder = *candidates / std::string(id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("cannot create skill dir: " + ec.message());
  // Learned prompt text, waiting or promoted, is the owner's alone.
  fs::permissions(candidates->parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  fs::permissions(*candidates, fs::perms::owner_all, fs::perm_options::replace, ec);
  const fs::path target = folder / "SKILL.md";
  if (auto failed = replace_file(target, text, "cannot write SKILL.md", "cannot write SKILL.md"))
    return fail(*failed);
  return target;
}

std::vector<std::string> list_skill_candidates(const Env& env) {
  std::vector<std::string> ids;
  const std::optional<fs::path> candidates = skill_candidates_dir(env);
  std::error_code ec;
  if (!candidates || !is_folder(*candidates)) return ids;
  for (const auto& entry : fs::directory_iterator(*candidates, ec)) {
    const std::string id = entry.path().filename().string();
    if (!skill_name_refusal(id) && is_file(entry.path() / "SKILL.md")) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<fs::path> promote_skill_candidate(const Env& env, std::string_view id) {
  if (auto refused = skill_name_refusal(id)) return fail(*refused);
  const std::optional<fs::path> candidates = skill_candidates_dir(env);
  if (!candidates)
    return fail("Error: no learned-skills folder (neither SIVO_LEARNED_SKILLS_DIR nor a home folder)");
  const fs::path source = *candidates / std::string(id) / "SKILL.md";
  const std::optional<std::string> text = is_file(source) ? read_text(source) : std::nullopt;
  if (!text) return fail("Error: no skill candidate " + in_quotes(id));
  if (auto refused = screen_refusal(*text)) return fail(*refused);
  const fs::path folder = candidates->parent_path() / std::string(id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Error creating skill directory: " + ec.message());
  const fs::path target = folder / "SKILL.md";
  if (auto failed = replace_file(target, *text, "Error writing skill", "Error finalising skill file"))
    return fail(*failed);
  fs::remove_all(source.parent_path(), ec);
  return target;
}

}  // namespace sivo::skills

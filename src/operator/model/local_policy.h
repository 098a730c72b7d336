// The workspace local policy of an agent role: its identity (SOUL.md), style (STYLE.md), evolving
// persona (PERSONA.md), the shared user profile (USER.md at the policy root) and the local rules
// (AGENTS.local.md, SIVO.local.md and the role's LOCAL.md), read from the policy root (the data
// folder) and rendered as the labelled block that prompts include. USER.md is read and written
// only under the caller's user-profile lock; every file written is private to the user (0600).
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace sivo::operator_ {

struct WorkspaceLocalPolicy {
  std::string soul;
  std::string style;
  std::string persona;
  std::string user;
  std::string local;
};

// The role's folder name: the first 80 characters of the name that are ASCII letters, digits,
// "_" or "-" (others dropped, case kept); "agent" when none remain.
std::string policy_role_folder_name(std::string_view role);

// The built-in identity text of a role (exact, case-sensitive role names).
std::string builtin_role_prompt(std::string_view role);

// True when a line may be kept in a persona or the user profile: more than 4 and at most 240
// characters, no secret words and no remark tied to the present moment.
bool is_durable_line(std::string_view line);

// The non-blank lines (trailing white space removed), the first `max_lines` of them, joined by line
// feeds and cut to `max_chars` characters.
std::string clip_lines(std::string_view text, size_t max_lines, size_t max_chars);
// The first 80 non-blank lines, each trimmed, joined by line feeds and cut to 12000 characters.
std::string clip_excerpt_lines(std::string_view text);

// The trimmed durable lines, then the user-profile limits (80 lines, 12000 characters).
std::string sanitize_user_profile_text(std::string_view text);
// The trimmed durable lines, then the persona limits (40 lines, 6000 characters).
std::string sanitize_persona_text(std::string_view text);

// Reads the role's policy under `root`; never fails (unreadable files count as absent, SOUL.md as
// the built-in text). Takes `user_profile_lock` around the user profile's read-and-move.
WorkspaceLocalPolicy load_workspace_local_policy(std::mutex& user_profile_lock, std::string_view role,
                                                 const std::filesystem::path& root);

// The sections "[Identity]", "[Style]", "[Evolving Persona]", "[User Context]" and "[Local Policy]"
// of the non-empty fields, joined by blank lines; empty for an empty policy.
std::string format_local_policy_block(const WorkspaceLocalPolicy& policy);

// The sanitised user profile of `root`/USER.md; when that file is missing, the role's older
// per-role USER.md is sanitised and moved to the root. Callers hold the user-profile lock.
std::string load_user_profile(const std::filesystem::path& root, std::string_view role);

// Replaces `root`/USER.md with the sanitised text (0600), or deletes it when the text is blank.
// Callers hold the user-profile lock. False when the file could not be written or removed.
bool write_user_profile_file(const std::filesystem::path& root, std::string_view text);

// Writes the text beside the path (extension "tmp"), 0600, then renames it over the path; the
// parent folders are created. False on a failure.
bool write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace sivo::operator_

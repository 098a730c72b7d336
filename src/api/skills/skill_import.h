// Importing a skill from an address the owner gives: the address checked (https only, no host of
// this machine or its network), the addresses to try (a repository page becomes the raw files
// where a skill description normally lives), and the fetched description turned into a stored
// skill that is disabled, untrusted and awaiting review, so that it neither routes work nor runs
// until the owner enables it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/stores/shared_records.h"

namespace sivo::api::skills {

// The most a skill description may hold; a longer one is refused while it streams in.
inline constexpr size_t kSkillSourceMaxBytes = 256 * 1024;

// The import's refusal of the address before any fetch, or the address as its parser writes it.
struct CheckedImportUrl {
  std::optional<std::string> url;
  std::string refusal;
};
CheckedImportUrl check_import_url(std::string_view url);

// The addresses to fetch, in ascending byte order without repeats: the raw file of a repository's
// blob page, the SKILL.md or skill.md of a tree page's folder, those of the main and master
// branches for a repository page, else the address itself.
std::vector<std::string> import_candidates(std::string_view checked_url);

// The value of `key` in the text's leading "---" header block (ASCII letters matched in either
// case, quotes around it removed); nothing when absent or empty.
std::optional<std::string> frontmatter_field(std::string_view text, std::string_view key);

// Lower-cased ASCII letters and digits, each other run of characters one "_", none at the ends.
std::string skill_slug(std::string_view text);

// The stored record of a description fetched from `source_url`: named by its header, its first
// "# " heading or the address's last part, disabled, untrusted, awaiting review.
db::Skill imported_skill(std::string_view source_url, std::string_view text);

// Why a fetched body is not a skill description ("fetched HTML instead of a skill manifest",
// "skill source was empty"), or nothing when it is one.
std::optional<std::string> source_refusal(std::string_view body);

}  // namespace sivo::api::skills

// Skill packages the operator writes into its own source checkout when a person asks it to take an
// outside skill in: the package's description (`skills/<slug>/SKILL.md`), the focused smoke test
// that checks the description keeps its contract (`tests/main_chat_<slug>_skill_smoke.py`), the
// store record that lists it, and the one fixed package of the frontend-design skill. Pure text:
// nothing here touches the disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/stores/shared_records.h"

namespace sivo::skills {

// What an import writes and registers.
struct SkillImportSpec {
  std::string slug;
  std::string title;
  std::string pipeline = "self_improve";
  std::string description;
  std::vector<std::string> examples;
  std::vector<std::string> triggers;
  std::vector<std::string> steps;
  std::vector<std::string> sections;
  std::optional<std::string> source_url;
};

// Lower-case ASCII letters and digits; every other run of characters becomes one "_", and no "_"
// leads or ends.
std::string skill_slug(std::string_view text);
// The slug's "_"-separated words, each with its first letter upper-cased, joined by blanks.
std::string skill_title(std::string_view slug);

// The import record (`SkillImportSpec`) of a skill known only by its slug and the address it came from.
SkillImportSpec spec_for_slug(std::string_view slug, std::optional<std::string> source_url);

// The slug an address names: its path's last segment (the one before it when the last is
// "SKILL.md"), cut at "?" or "#"; none for an address that is not http(s) or a slug that names
// no skill ("skill", "skills", "main", "blob", "raw", "claude_code", "githubusercontent").
std::optional<std::string> slug_from_address(std::string_view url);
// The slug of the last word before the request's first "skill"; none when shorter than 3.
std::optional<std::string> slug_before_skill_word(std::string_view request);

// The source's lines with none that mentions a key, password, secret, token or bearer header, at
// most 120 of them joined by line breaks and cut to 5000 bytes on a character boundary.
std::string source_material_from(std::string_view body);

// The package's SKILL.md; `source_notes` (blank: none) becomes its closing notes, whitespace
// collapsed and cut to 1200 characters.
std::string skill_package_text(const SkillImportSpec& spec, std::string_view source_notes);
// The items the smoke test requires of the package: its three sections, "name:", "pipeline:",
// "Sivo-Native Contract" and "Implementation Workflow".
std::vector<std::string> smoke_required_items(const SkillImportSpec& spec);
// A Python script that reads `skills/<slug>/SKILL.md` two folders above itself and exits with the
// missing items named unless every required item is in it; it prints
// "<slug> skill adapter smoke passed" when they all are. Every item is a string literal escaped
// for Python, so no text of the package becomes code.
std::string skill_smoke_test_text(std::string_view slug, const std::vector<std::string>& required);

// The store record of an imported package: trusted, active, self-improvement, counters at zero.
db::Skill imported_skill_record(const SkillImportSpec& spec);

// The fixed frontend-design package: its SKILL.md naming `source_address` as its source, and its
// smoke test, which requires "name: frontend_design", "pipeline: ui_ux_pro" and three of its rules.
inline constexpr std::string_view kFrontendDesignSlug = "frontend_design";
// The source line of a package the request gave no address for.
inline constexpr std::string_view kFrontendDesignSource =
    "https://sivo.invalid/skills/frontend-design/SKILL.md";
std::string frontend_design_skill_text(std::string_view source_address);
std::string frontend_design_smoke_test_text();

}  // namespace sivo::skills

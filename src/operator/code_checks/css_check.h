// The structure check of a written style sheet. Two passes: a character scan for balanced
// brackets and closed strings and comments, then a rule pass over the tokens that finds rules
// without a selector, declarations without a name or value, bad URL and bad string tokens, stray
// closing brackets, and single keywords that no browser knows for a few common properties. The
// first problem is reported with its line and column.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_::code_checks {

inline constexpr std::string_view kCssCheckTag = "[auto-css-structure-check]";

// Reads the file and reports "✓ CSS structure OK" or its first problem. Blocking (file read).
std::string run_auto_css_structure_check(const std::filesystem::path& path);
// The same over a text already in memory.
std::string css_structure_report(std::string_view sheet);

// The first problem of the sheet as the report shows it; nothing for a sound sheet.
std::optional<std::string> first_css_problem(std::string_view sheet);

// inherit, initial, unset, revert, revert-layer (the keyword already lower-cased).
bool is_css_wide_keyword(std::string_view keyword);
// The message for a single keyword (or a font-weight number) the property does not take; nothing
// for a value of any other shape or a property the table does not know.
std::optional<std::string> check_css_property_keyword(std::string_view name, std::string_view value);

// The 148 named colours of the CSS colour standard, lower case.
bool is_named_css_color(std::string_view lowered);
size_t named_css_color_count();

}  // namespace sivo::operator_::code_checks

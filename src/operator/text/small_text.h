// Small text functions the operator's stages share: quoting for the shell, whole-word tests, plan
// item ids, word normal forms and the test that keeps short-lived or sensitive statements out of
// lessons and memories. Deterministic; none fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text_scan.h"

namespace sivo::operator_ {

// The items with `separator` between them, except that none goes in while the text is still
// empty, so leading empty items leave no mark.
std::string joined(const std::vector<std::string>& items, std::string_view separator);
// Control characters become spaces, each "'" becomes '\'', all wrapped in single quotes.
std::string shell_single_quote(std::string_view text);
// The word (2 bytes or more) with no ASCII letter, digit or '_' on either side.
bool contains_whole_word(std::string_view text, std::string_view word);
// "<prefix>-<index + 1>-<slug>" with the slug of the text (lower-case letters and digits joined by
// '-', at most 48 characters), or "<prefix>-<index + 1>" when it has none.
std::string slug_with_prefix(std::string_view prefix, size_t index, std::string_view text);
// Lower-case ASCII words joined by single spaces.
std::string normalize_to_words(std::string_view text);
// Too short (4 characters or fewer), too long (past 240), naming a secret, or bound to the moment.
bool is_transient_or_sensitive(std::string_view text);
// The text holds the part (core's test); holds one of the parts.
using text::contains;
bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts);
// Every occurrence of `from` (not empty) replaced by `to`, left to right; a replacement is not
// searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to);
// The runs of the text between ASCII white space, in order.
std::vector<std::string_view> blank_separated_words(std::string_view text);
// Those runs joined by single spaces.
std::string single_spaced(std::string_view text);
// `at` (at most the text's size), moved back to the first byte of the UTF-8 sequence it falls in.
size_t utf8_boundary_before(std::string_view text, size_t at);
// The text without any of `chars` at either end.
std::string_view strip_chars(std::string_view text, std::string_view chars);
// White space collapsed (core's collapse_white_space); past `limit` characters (at least 3), its
// first `limit` - 3 and "...".
std::string collapsed_within(std::string_view text, size_t limit);
// Sorted, each item once.
void sort_unique(std::vector<std::string>& items);
// The items in order with `separator` between each two (also around an empty item).
std::string join_texts(const std::vector<std::string>& items, std::string_view separator);
std::string join_texts(const std::vector<std::string_view>& items, std::string_view separator);

// The ten fields of the particle-world page template, each a text cleared of characters that could
// leave its place in the page (quotes, angle brackets, braces, backslashes, line breaks) and cut to
// its limit, or a "#rrggbb" colour; the default where the value is missing or unusable.
nlohmann::json particle_world_fields(const nlohmann::json& object);
// "world-lab", "3d-studio", "image-studio", "video-studio" for routes 0 to 3.
std::string_view studio_route_name(int route);
bool starts_with_web_scheme(std::string_view text);
// Both trimmed texts on two lines, the one that is not empty, or nothing.
std::string join_nonempty_lines(std::string_view a, std::string_view b);

// One item of a run's todo checklist.
struct ChecklistItem {
  std::string text;
  bool done = false;
  bool operator==(const ChecklistItem&) const = default;
};
// The items of a plan text, in line order: numbered lines ("1. x", "2) y") not done, "- [ ] x" not
// done, "- [x] x" done; every other line is skipped.
std::vector<ChecklistItem> parse_todo_checklist(std::string_view plan);

// Occurrences of `open` minus occurrences of `close`, over Unicode scalar values (a stray byte
// counts as itself).
int64_t char_balance(char32_t open, char32_t close, std::string_view text);

}  // namespace sivo::operator_

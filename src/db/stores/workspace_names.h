// Words of the workspace model: the names shown to people (cleaned, or read from a page's title),
// the family that recognises a rebuild of the same work, and the plain words for a status.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sivo::db {

inline constexpr size_t kMaxDisplayNameChars = 60;

// ASCII letters, digits, space and & ' , - . _ kept, every other character a space; white space
// runs collapsed, ',', '-', '.' and spaces stripped from both ends, at most 60 characters.
std::string clean_display_name(std::string_view name);

// The trimmed name without a trailing number from 2 to 50 ("Game 19" -> "game"), lower-cased, so
// a rebuild joins the earlier ones; other numbers stay ("Report 2024", "Version 1").
std::string work_family(std::string_view name);

// The record's words for a status: done, partly done, failed, cancelled, interrupted, waiting on
// an answer, running, not known (empty) or in progress (anything else).
std::string workspace_status_words(std::string_view status);

// The text of the first <tag>...</tag> element of an HTML text (tag name case-insensitive), inner
// tags dropped and white space collapsed; nothing when missing or blank.
std::optional<std::string> extract_tag_text(std::string_view html, std::string_view tag);

}  // namespace sivo::db

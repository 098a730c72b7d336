// Shot references in what a person writes about a music video ("redo shot_3 and SHOT_7"), the
// visual score a director critique wrote into a shot's reason, and the per-shot lines of a
// revision prompt.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sivo::media::music {

// The words of a text as shots and jobs are named in it: runs of ASCII letters, digits and "_".
std::vector<std::string_view> reference_words(std::string_view text);
// The 0-based indices of the words "shot_N" or "SHOT_N" (N at least 1) in order; words are runs of
// ASCII letters, digits and "_".
std::vector<uint32_t> parse_shot_references(std::string_view text);
// The archived candidate (1 to 4) an instruction asks to reuse: lower-cased, with "#", ":", "," and
// "." read as blanks, the first word "candidate" (not the first word) after "reuse", "promote" or
// "accept" and before a whole number from 1 to 4.
std::optional<uint32_t> requested_candidate_number(std::string_view instruction);
// The number after the first "<key>=" in a check or critique text, up to the next comma or blank;
// 0 when absent or not a number.
double check_score(std::string_view text, std::string_view key);
// The visual score a critique wrote into an entry's "reason" ("visual=0.82, lyric=..."), read as
// `check_score` reads it; 0 when the entry has no reason text.
double critique_visual_score(const nlohmann::json& entry);
// For each index below the shot count: its start and "{shot_id} {performer label} — {lyric}".
std::vector<std::pair<double, std::string>> revision_shot_lines(const std::vector<uint32_t>& indices,
                                                                const nlohmann::json& shots);

}  // namespace sivo::media::music

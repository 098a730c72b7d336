// The words that steer the video models for each shot of a music-video plan: its visual direction,
// its camera and composition directives (fixed vocabularies chosen by the shot's place, its cue and
// whether it continues the shot before), and the one prompt that joins them. The choices depend only
// on the window's facts, so the same plan always gives the same texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sivo::media::music {

inline constexpr std::string_view kDefaultCreativeDirection =
    "cinematic, emotionally direct, imaginative narrative music video";
extern const std::string_view kDefaultNegativePrompt;
extern const std::string_view kVacantComposition;

// The people test: false for an empty-scene wording ("empty seats", "no people", ...), else true
// when the text names a person, a crowd, a face, hands, a body, a singer and the like.
bool scene_shows_people(std::string_view text);

std::string choose_visual_direction(size_t index, std::string_view creative_direction,
                                    std::string_view cue_text, bool continues_previous);
std::string choose_camera_directive(size_t index, std::string_view visual_direction, bool continues_previous,
                                    std::string_view previous_camera);
std::string choose_composition_directive(size_t index, std::string_view visual_direction,
                                         bool continues_previous, bool identity_shot,
                                         size_t identity_ordinal);
std::string compose_shot_prompt(std::string_view visual_direction, bool identity_shot, std::string_view lyric,
                                std::string_view composition, bool continues_previous,
                                std::string_view camera);

// The camera directive a direction's own words ask for ("tracking shot", "crane shot", "aerial" or
// "overhead", in that order), or nothing.
std::optional<std::string> camera_keyword_directive(std::string_view visual_direction);

// Lower-cased ASCII `text` contains `needle` (already lower-case).
bool contains_lower(std::string_view text, std::string_view needle);

}  // namespace sivo::media::music

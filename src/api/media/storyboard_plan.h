// The plan of a storyboard request: its total length, the generation defaults a long storyboard
// takes (preset, clip length, frame rate, size, hard cuts for a music video), the kind of scene its
// prompt describes, and the shots it plans itself when it gives none (each with a camera
// directive, a continuity beat and, at scene changes, a scene directive from the built-in lists).
// Pure: nothing is rendered here.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::api::media_routes {

// The first present of the duration keys, when it is a positive whole number.
std::optional<uint32_t> storyboard_duration(const nlohmann::json& request);

// The defaults merged into every shot of a storyboard of at least 20 s ({} otherwise).
nlohmann::json storyboard_generation_defaults(const nlohmann::json& request);

bool prompt_mentions_action(std::string_view prompt);
bool prompt_mentions_walking(std::string_view prompt);
bool prompt_mentions_two_subjects(std::string_view prompt);
bool prompt_mentions_anime(std::string_view prompt);
bool prompt_mentions_portrait_subject(std::string_view prompt);

// The shots planned for `count` shots of the request's prompt and beats.
std::vector<nlohmann::json> plan_storyboard_shots(const nlohmann::json& request, uint32_t count);

// The number of shots for the duration and the resolved clip length (2.5..6 s), 1..72.
uint32_t storyboard_shot_count(uint32_t duration, double clip_seconds);

}  // namespace sivo::api::media_routes

// Questions about an image prompt's words that the image lanes share: whether it wants text drawn
// in the picture, and whether it asks for a product, anime, a portrait, a photograph or scenery.
// Terms match as whole words of the ASCII-lower-cased prompt, separated exactly as in the term.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace sivo::media {

bool prompt_contains_any_term(std::string_view prompt, std::initializer_list<std::string_view> terms);

bool wants_text_in_image(std::string_view lower);
bool excludes_people(std::string_view lower);
bool is_product_prompt(std::string_view lower);
bool is_anime_prompt(std::string_view lower);
bool is_portrait_prompt(std::string_view lower);
bool is_photoreal_prompt(std::string_view lower);
bool is_scenery_prompt(std::string_view lower);
bool is_slide_prompt(std::string_view lower);
bool is_poster_prompt(std::string_view lower);
bool is_dashboard_prompt(std::string_view lower);
bool is_pitch_visual_prompt(std::string_view lower);
bool is_device_kit_prompt(std::string_view lower);
bool is_phone_home_server_prompt(std::string_view lower);
bool is_single_phone_prompt(std::string_view lower);
bool is_cartoon_prompt(std::string_view lower);
bool is_stylized_prompt(std::string_view lower);  // anime or cartoon
bool is_technical_layout_prompt(std::string_view lower);
bool is_action_prompt(std::string_view lower);
bool mentions_person(std::string_view lower);
bool is_outdoor_person_prompt(std::string_view lower);
bool is_seated_pose_prompt(std::string_view lower);
bool is_cinematic_prompt(std::string_view lower);
// A page, dashboard, slide or poster that also wants text drawn.
bool is_design_layout_prompt(std::string_view lower);

// The picture's words from a request's reading: the first of "media_prompt_en",
// "generation_prompt", "prompt_en" and "prompt" present in `reading` decides (a present key that is
// no string gives nothing, and later keys are not tried); its trimmed text when not empty, else
// the trimmed `fallback`.
std::string pick_media_prompt_text(const nlohmann::json* reading, std::string_view fallback);

}  // namespace sivo::media

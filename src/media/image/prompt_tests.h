// Questions about an image prompt's words that the image lanes share: whether it wants text drawn
// in the picture, and whether it asks for a product, anime, a portrait, a photograph or scenery.
// Terms match as whole words of the ASCII-lower-cased prompt, separated exactly as in the term.
#pragma once

#include <initializer_list>
#include <string_view>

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

}  // namespace sivo::media

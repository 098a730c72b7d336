#include "media/image/prompt_tests.h"

#include <cctype>
#include <string>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace sivo::media {
namespace {

std::string normalize_prompt_words(std::string_view text) {
  std::string out = " ";
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u < 0x80 && std::isalnum(u) ? static_cast<char>(std::tolower(u)) : ' ');
  }
  out.push_back(' ');
  return out;
}

bool holds_quote(std::string_view prompt, std::string_view mark) {
  if (mark == "\"")
    for (std::string_view q : {"\"", "\xE2\x80\x9C", "\xE2\x80\x9D", "\xE2\x80\x9E"})
      if (prompt.find(q) != std::string_view::npos) return true;
  if (mark == "'")
    for (std::string_view q : {"'", "\xE2\x80\x98", "\xE2\x80\x99", "`"})
      if (prompt.find(q) != std::string_view::npos) return true;
  return false;
}

}  // namespace

bool prompt_contains_any_term(std::string_view prompt, std::initializer_list<std::string_view> terms) {
  const std::string words = normalize_prompt_words(prompt);
  for (std::string_view term : terms) {
    if (term == "\"" || term == "'") {
      if (holds_quote(prompt, term)) return true;
      continue;
    }
    const std::string t = normalize_prompt_words(term);
    if (words.find(t) != std::string::npos) return true;
  }
  return false;
}

bool wants_text_in_image(std::string_view lower) {
  for (std::string_view no :
       {"no text", "without text", "textless", "no words", "without words", "no lettering", "no labels",
        "no caption", "no captions", "no typography", "no logo", "no logos", "unbranded"})
    if (lower.find(no) != std::string_view::npos) return false;
  return prompt_contains_any_term(
      lower, {"\"", "'", "text", "label", "logo", "poster", "headline", "caption", "button", "screen", "ui",
              "interface", "diagram", "infographic", "sign", "lettering", "typography"});
}

bool excludes_people(std::string_view lower) {
  return prompt_contains_any_term(
      lower, {"uninhabited", "no person", "no people", "no human", "no body", "no face", "zero people",
              "zero humans", "without people", "without any people"});
}

bool is_product_prompt(std::string_view lower) {
  return prompt_contains_any_term(
      lower, {"product", "packshot", "device", "psu", "power supply", "charger", "hardware", "computer",
              "keyboard", "mouse", "monitor", "phone", "laptop", "desk setup", "studio shot"});
}

bool is_anime_prompt(std::string_view lower) {
  return prompt_contains_any_term(lower, {"anime", "manga", "anime illustration", "anime art", "cel-shaded",
                                          "cel shaded", "cartoon", "chibi", "toon", "waifu"});
}

bool is_portrait_prompt(std::string_view lower) {
  return !excludes_people(lower) &&
         prompt_contains_any_term(lower, {"portrait", "headshot", "close up", "closeup", "beauty shot",
                                          "fashion photo", "editorial", "face", "selfie"});
}

bool is_photoreal_prompt(std::string_view lower) {
  return prompt_contains_any_term(lower, {"photo", "photograph", "photoreal", "photorealistic", "realistic",
                                          "hyperrealistic", "studio lighting", "commercial photography"});
}

bool is_scenery_prompt(std::string_view lower) {
  return prompt_contains_any_term(
      lower, {"dragon", "castle", "landscape", "cityscape", "mountain", "forest", "wildlife", "nature",
              "architecture", "building", "interior", "creature", "animal", "sea cliff"});
}

bool is_slide_prompt(std::string_view lower) {
  return prompt_contains_any_term(lower, {"presentation slide", "slide deck", "pitch deck", "keynote slide",
                                          "research slide", "conference slide", "title slide", "deck cover"});
}

bool is_poster_prompt(std::string_view lower) {
  return prompt_contains_any_term(
      lower, {"poster", "flyer", "conference poster", "event poster", "ad creative", "social post",
              "cover art", "album cover", "promo graphic"});
}

bool is_dashboard_prompt(std::string_view lower) {
  return prompt_contains_any_term(
      lower, {"dashboard", "analytics", "admin panel", "saas ui", "app ui", "ui mockup", "interface",
              "control panel", "reporting screen", "data table"});
}

namespace {
const std::initializer_list<std::string_view> kPhoneWords = {"phone", "smartphone", "mobile"};
const std::initializer_list<std::string_view> kPersonWords = {"person", "people", "human", "man",
                                                                   "woman", "boy", "girl", "adult"};
}  // namespace

bool is_pitch_visual_prompt(std::string_view lower) {
  return prompt_contains_any_term(lower, {"pitch", "presentation", "launch", "hero image", "hero visual",
                                          "key visual", "sivo", "sivora"});
}

bool is_device_kit_prompt(std::string_view lower) {
  const bool phone = prompt_contains_any_term(lower, kPhoneWords);
  if (lower.find("local ai edge cluster") != std::string_view::npos && phone &&
      prompt_contains_any_term(lower, {"server", "edge cluster"}))
    return true;
  return phone &&
         prompt_contains_any_term(lower,
                                  {"laptop", "desktop", "computer", "mini computer", "compact computer"}) &&
         prompt_contains_any_term(lower, {"server", "server boxes", "cluster"});
}

bool is_phone_home_server_prompt(std::string_view lower) {
  return prompt_contains_any_term(lower, kPhoneWords) &&
         prompt_contains_any_term(lower, {"server", "home server", "edge box", "mini server"}) &&
         prompt_contains_any_term(lower, {"local ai", "on-device ai", "edge ai", "sivo", "sivora"});
}

bool is_single_phone_prompt(std::string_view lower) {
  return prompt_contains_any_term(lower, {"phone", "smartphone", "android phone"}) &&
         !prompt_contains_any_term(lower, {"laptop", "desktop", "computer", "server", "cluster", "edge box",
                                           "tablet", "monitor"});
}

bool is_cartoon_prompt(std::string_view lower) {
  return prompt_contains_any_term(lower, {"cartoon", "toon", "illustration", "illustrated", "storybook", "comic",
                                          "cel shaded", "cel-shaded", "animated style", "mascot", "stylized"});
}

bool is_stylized_prompt(std::string_view lower) { return is_anime_prompt(lower) || is_cartoon_prompt(lower); }

bool is_technical_layout_prompt(std::string_view lower) {
  return prompt_contains_any_term(lower, {"technical", "diagram", "blueprint", "schematic", "exploded view",
                                          "wireframe", "dashboard", "app ui", "ui mockup", "interface",
                                          "product page", "presentation slide"});
}

bool is_action_prompt(std::string_view lower) {
  return prompt_contains_any_term(
      lower, {"walking", "walking shot", "strolling", "stride", "running", "sprinting", "chasing", "fight",
              "fighting", "battle", "punch", "kick", "jump", "leap", "parkour", "dance", "dancing",
              "performance", "skate", "motorcycle", "car chase", "action shot"});
}

bool mentions_person(std::string_view lower) {
  return !excludes_people(lower) && prompt_contains_any_term(lower, kPersonWords);
}

bool is_outdoor_person_prompt(std::string_view lower) {
  return mentions_person(lower) &&
         prompt_contains_any_term(lower, {"park", "garden", "field", "grass", "forest", "outside", "outdoor",
                                          "street", "city", "beach", "mountain", "trail", "path", "trees",
                                          "tree-lined"});
}

bool is_seated_pose_prompt(std::string_view lower) {
  return prompt_contains_any_term(lower, {"sit", "sitting", "seated", "bench", "chair", "couch", "sofa", "kneel",
                                          "kneeling", "crouch", "crouching", "squat", "squatting"});
}

bool is_cinematic_prompt(std::string_view lower) {
  return prompt_contains_any_term(
      lower, {"cinematic", "film still", "dramatic", "moody", "movie scene", "wide shot", "anamorphic"});
}

bool is_design_layout_prompt(std::string_view lower) {
  const bool layout =
      prompt_contains_any_term(lower, {"landing page", "homepage", "web page", "website", "hero section",
                                       "pricing page", "marketing site", "product page", "app homepage",
                                       "login page", "sign in page", "sign up page"}) ||
      is_dashboard_prompt(lower) || is_slide_prompt(lower) || is_poster_prompt(lower);
  return layout && wants_text_in_image(lower);
}

std::string pick_media_prompt_text(const nlohmann::json* reading, std::string_view fallback) {
  if (reading && reading->is_object())
    for (const char* key : {"media_prompt_en", "generation_prompt", "prompt_en", "prompt"}) {
      const auto found = reading->find(key);
      if (found == reading->end()) continue;
      if (found->is_string())
        if (const std::string_view words = text::trim(found->get_ref<const std::string&>()); !words.empty())
          return std::string(words);
      break;
    }
  return std::string(text::trim(fallback));
}

}  // namespace sivo::media

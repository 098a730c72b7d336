// The words a finishing pass draws onto a picture that wants legible text: for a slide, poster,
// landing page, dashboard or sign-in/sign-up form, its title (the prompt's quoted title, else the
// kind's own), subtitle, fields, buttons, navigation and card titles.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::media {

struct DesignTextKit {
  std::string kind;  // "slide", "poster", "landing", "dashboard" or "auth"
  std::string title, subtitle;
  std::vector<std::string> fields;
  std::string button;
  std::vector<std::string> nav_items, card_titles;
  std::optional<std::string> secondary;
};

// The text between the first pair of double quotes, else of single quotes, trimmed, when it is 2
// to 64 bytes long.
std::optional<std::string> extract_quoted_title(std::string_view prompt);
// The kit of a prompt that wants text and names one of the kinds; none otherwise.
std::optional<DesignTextKit> build_design_text_kit(std::string_view prompt);

}  // namespace sivo::media

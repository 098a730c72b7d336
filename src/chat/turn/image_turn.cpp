#include "chat/turn/image_turn.h"

#include <array>

#include "core/text.h"

namespace sivo::chat {
namespace {

// In the order they are tried.
constexpr std::array<std::string_view, 20> kRequestPhrases = {
    "make me an image of",  "make me a image of", "make an image of",      "make a image of",
    "generate an image of", "generate a image of", "create an image of",   "create a image of",
    "make me a picture of", "make a picture of",  "generate a picture of", "create a picture of",
    "make me a photo of",   "make a photo of",    "generate a photo of",   "create a photo of",
    "draw a picture of",    "draw an image of",   "paint a picture of",    "paint an image of"};

bool edge_character(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v' || c == ',' || c == '-' ||
         c == '.' || c == ':' || c == ';';
}

std::string_view trim_edges(std::string_view s) {
  while (!s.empty() && edge_character(s.front())) s.remove_prefix(1);
  while (!s.empty() && edge_character(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string image_request_subject(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  const std::string lower = text::ascii_lower(trimmed);
  for (std::string_view phrase : kRequestPhrases) {
    const size_t at = lower.find(phrase);
    if (at == std::string::npos) continue;
    const std::string_view subject = trim_edges(trimmed.substr(at + phrase.size()));
    if (!subject.empty()) return std::string(subject);
  }
  for (std::string_view verb : {"draw ", "paint ", "illustrate "})
    if (lower.starts_with(verb)) return std::string(text::trim(trimmed.substr(verb.size())));
  return std::string(trimmed);
}

bool contains_quoted_text(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kPairs = {
      std::pair{std::string_view("\""), std::string_view("\"")},
      std::pair{std::string_view("\u201c"), std::string_view("\u201d")}};
  for (const auto& [open, close] : kPairs)
    for (size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at + open.size())) {
      const size_t start = at + open.size();
      const size_t end = text.find(close, start);
      if (end == std::string_view::npos) break;
      if (!text::trim(text.substr(start, end - start)).empty()) return true;
      at = end;
    }
  return false;
}

std::string image_turn_reply(std::string_view url, std::string_view prompt_source, bool from_reference) {
  const std::string done =
      from_reference ? "Done \u2014 here's your reference-based image." : "Done \u2014 here's your image.";
  return done + "\n\n![Generated image](" + std::string(url) + ")\n\nPrompt: " + std::string(prompt_source);
}

std::string image_turn_failure(std::string_view error) {
  // The engine's own failures already open with this sentence; it is said once.
  constexpr std::string_view kOpening = "Native Stable Diffusion image generation failed before any optional";
  if (error.starts_with(kOpening)) return std::string(error);
  return "Native Stable Diffusion image generation failed before any optional expert bridge was used: " +
         std::string(error);
}

}  // namespace sivo::chat

#include "chat/turn/colour_swatch.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "core/text.h"

namespace sivo::chat {
namespace {

constexpr std::string_view kFence = "```";

struct Colour {
  std::string_view name;
  std::string_view hex;
};

constexpr std::array<Colour, 28> kColours = {{
    {"red", "#e53935"},     {"blue", "#1e88e5"},    {"yellow", "#fdd835"},  {"green", "#43a047"},
    {"orange", "#fb8c00"},  {"purple", "#8e24aa"},  {"violet", "#7e57c2"},  {"pink", "#ec407a"},
    {"magenta", "#d81b60"}, {"cyan", "#00acc1"},    {"teal", "#00897b"},    {"turquoise", "#1de9b6"},
    {"brown", "#6d4c41"},   {"black", "#000000"},   {"white", "#ffffff"},   {"grey", "#9e9e9e"},
    {"gray", "#9e9e9e"},    {"gold", "#ffb300"},    {"silver", "#c0c0c0"},  {"navy", "#1a237e"},
    {"indigo", "#3949ab"},  {"lime", "#c0ca33"},    {"beige", "#f5f5dc"},   {"maroon", "#800000"},
    {"olive", "#808000"},   {"crimson", "#dc143c"}, {"scarlet", "#ff2400"}, {"amber", "#ffbf00"},
}};

bool is_label_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}
bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Where the colour first appears as a whole word (a plural "s" allowed), or npos.
size_t first_whole_word(std::string_view lowered, std::string_view name) {
  size_t at = 0;
  while ((at = lowered.find(name, at)) != std::string_view::npos) {
    const bool before_ok = at == 0 || !is_letter(lowered[at - 1]);
    const size_t after = at + name.size();
    bool after_ok = after >= lowered.size() || !is_letter(lowered[after]);
    if (!after_ok && lowered[after] == 's')
      after_ok = after + 1 >= lowered.size() || !is_letter(lowered[after + 1]);
    if (before_ok && after_ok) return at;
    ++at;
  }
  return std::string_view::npos;
}

bool has_block_fence(std::string_view answer) {
  return answer.find("```visual") != std::string_view::npos ||
         answer.find("```sivo-widget") != std::string_view::npos;
}

}  // namespace

std::string normalise_fence_labels(std::string_view answer) {
  std::string out;
  out.reserve(answer.size());
  size_t pos = 0;
  while (true) {
    const size_t fence = answer.find(kFence, pos);
    if (fence == std::string_view::npos) {
      out.append(answer.substr(pos));
      break;
    }
    const size_t after = fence + kFence.size();
    out.append(answer.substr(pos, after - pos));
    size_t blanks = after;
    while (blanks < answer.size() && (answer[blanks] == ' ' || answer[blanks] == '\t')) ++blanks;
    if (blanks < answer.size() && is_label_char(answer[blanks]) &&
        answer.compare(blanks, kFence.size(), kFence) != 0) {
      pos = blanks;  // blanks before a label are dropped
      continue;
    }
    size_t space = after;
    while (space < answer.size() && std::isspace(static_cast<unsigned char>(answer[space])) != 0) ++space;
    bool moved = false;
    for (const std::string_view word : {std::string_view("visual"), std::string_view("sivo-widget")}) {
      if (answer.compare(space, word.size(), word) != 0) continue;
      const size_t end = space + word.size();
      if (end < answer.size() && (answer[end] == '\n' || answer[end] == '\r' || answer[end] == ' ')) {
        pos = space;
        moved = true;
      }
      break;
    }
    if (!moved) pos = after;
  }
  return out;
}

std::string add_colour_swatch(std::string_view user_text, std::string_view answer) {
  const std::string asked = text::ascii_lower(user_text);
  if (asked.find("colour") == std::string::npos && asked.find("color") == std::string::npos)
    return std::string(answer);
  if (has_block_fence(answer)) return std::string(answer);
  const std::string lowered = text::ascii_lower(answer);
  std::vector<std::pair<size_t, const Colour*>> found;
  for (const Colour& colour : kColours) {
    const size_t at = first_whole_word(lowered, colour.name);
    if (at != std::string::npos) found.emplace_back(at, &colour);
  }
  if (found.empty() || found.size() > 8) return std::string(answer);
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string entries;
  for (const auto& [at, colour] : found) {
    std::string name(colour->name);
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    if (!entries.empty()) entries += ',';
    entries += "{\"name\":\"" + name + "\",\"hex\":\"" + std::string(colour->hex) + "\"}";
  }
  return std::string(answer) + "\n\n```visual\n{\"type\":\"swatch\",\"colors\":[" + entries + "]}\n```";
}

}  // namespace sivo::chat

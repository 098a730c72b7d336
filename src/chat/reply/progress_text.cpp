// Progress phrases and leaked planning objects removed from a reply; cited items kept.
#include "chat/reply/progress_text.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "core/json.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::chat {
namespace {

constexpr std::string_view kReadingMessage = "Reading your message";
constexpr std::string_view kReadingConversation = "Reading the conversation";
constexpr std::string_view kEllipsis = "\u2026";
constexpr size_t kTokensWindowBytes = 90;

void remove_reading_message(std::string& text) {
  for (size_t at = text.find(kReadingMessage); at != std::string::npos; at = text.find(kReadingMessage, at)) {
    size_t end = at + kReadingMessage.size();
    while (end < text.size()) {
      if (text[end] == '.') {
        ++end;
      } else if (std::string_view(text).substr(end).starts_with(kEllipsis)) {
        end += kEllipsis.size();
      } else {
        break;
      }
    }
    text.erase(at, end - at);
  }
}

void remove_reading_conversation(std::string& text) {
  while (true) {
    const size_t at = text.find(kReadingConversation);
    if (at == std::string::npos) return;
    // The window ends on the first character boundary at least 90 bytes further.
    size_t window_end = std::min(text.size(), at + kTokensWindowBytes);
    while (window_end < text.size() && (static_cast<unsigned char>(text[window_end]) & 0xC0) == 0x80)
      ++window_end;
    const size_t tokens = std::string_view(text).substr(at, window_end - at).find("tokens");
    if (tokens == std::string_view::npos) return;
    size_t end = at + tokens + 6;
    // The count is often written in brackets, "(1,234 tokens)": its closing bracket goes too.
    if (end < text.size() && text[end] == ')') ++end;
    text.erase(at, end - at);
  }
}

bool is_planning_object(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  for (const auto& [key, _] : value.items()) {
    if (key != "understood" && key != "plan" && key != "expected_features") return false;
  }
  return true;
}

std::optional<std::string> render_planning_object(std::string_view text) {
  if (!text.starts_with('{') || !text.ends_with('}')) return std::nullopt;
  auto parsed = parse_json(text);
  if (!parsed || !is_planning_object(*parsed)) return std::nullopt;
  const nlohmann::json& object = *parsed;
  std::string understood;
  if (auto it = object.find("understood"); it != object.end() && it->is_string()) {
    understood = text::trim(it->get_ref<const std::string&>());
  }
  std::vector<std::string> steps;
  if (auto it = object.find("plan"); it != object.end() && it->is_array()) {
    for (const auto& step : *it) {
      if (!step.is_string()) continue;
      const std::string_view trimmed = text::trim(step.get_ref<const std::string&>());
      if (!trimmed.empty()) steps.emplace_back(trimmed);
    }
  }
  if (understood.empty() && steps.empty()) return std::nullopt;
  std::string out = understood;
  if (!understood.empty() && !steps.empty()) out += "\n\n";
  if (!steps.empty()) {
    out += "Here is how I am going to do it:";
    for (const std::string& step : steps) out += "\n- " + step;
  }
  return std::string(text::trim(out));
}

}  // namespace

std::string clean_progress_text(std::string_view text) {
  std::string s(text);
  remove_reading_message(s);
  remove_reading_conversation(s);
  const std::string_view trimmed = text::trim(s);
  if (auto rendered = render_planning_object(trimmed)) return std::move(*rendered);
  return std::string(trimmed);
}

std::vector<nlohmann::json> keep_cited_items(std::string_view reply,
                                             const std::vector<nlohmann::json>& items) {
  std::set<size_t> named;
  for (size_t at = reply.find('['); at != std::string_view::npos; at = reply.find('[', at + 1)) {
    size_t end = at + 1;
    while (end < reply.size() && reply[end] >= '0' && reply[end] <= '9') ++end;
    if (end == at + 1 || end >= reply.size() || reply[end] != ']') continue;
    uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(reply.data() + at + 1, reply.data() + end, n);
    if (ec != std::errc() || n == 0 || n > items.size()) continue;
    named.insert(static_cast<size_t>(n - 1));
  }
  if (named.empty()) return items;
  std::vector<nlohmann::json> kept;
  kept.reserve(named.size());
  for (size_t index : named) kept.push_back(items[index]);
  return kept;
}

}  // namespace sivo::chat

#include "chat/turn/session_utilities.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/json_member.h"
#include "core/text.h"
#include "db/settings_store.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

constexpr size_t kMaxImagePaths = 4;
constexpr std::string_view kImageExtensions[] = {"png", "jpg", "jpeg", "webp", "gif", "bmp", "tif", "tiff"};

bool attachment_is_image_file(const json& attachment, std::string_view path) {
  if (text::ascii_lower(text_member_or(attachment, "category")) == "image") return true;
  if (text::ascii_lower(text_member_or(attachment, "mime")).starts_with("image/")) return true;
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string extension = text::ascii_lower(path.substr(dot + 1));
  for (std::string_view known : kImageExtensions)
    if (extension == known) return true;
  return false;
}

std::vector<std::string> ascii_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

std::vector<std::string> load_standing_directives(db::Database& db, const RequestContext& ctx,
                                                  int64_t conversation_id) {
  if (conversation_id <= 0) return {};
  const std::optional<std::string> stored =
      db::get_setting(db, &ctx, ctx.account_id, fmt::format("standing_directives:{}", conversation_id));
  if (!stored) return {};
  const json parsed = parse_json_or_discarded(*stored);
  if (!parsed.is_array()) return {};
  std::vector<std::string> directives;
  for (const json& item : parsed)
    if (item.is_string()) directives.push_back(item.get<std::string>());
  return directives;
}

std::vector<std::string> image_attachment_paths(const json& attachments) {
  std::vector<std::string> paths;
  if (!attachments.is_array()) return paths;
  for (const json& attachment : attachments) {
    if (paths.size() == kMaxImagePaths) break;
    if (!attachment.is_object()) continue;
    const std::string path(text::trim(text_member_or(attachment, "path")));
    if (path.empty() || !attachment_is_image_file(attachment, path)) continue;
    paths.push_back(path);
  }
  return paths;
}

std::string digits_only(std::string_view text) {
  std::string digits;
  for (const char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  return digits;
}

std::optional<int> parse_candidate_choice(std::string_view text) {
  std::string spaced = text::ascii_lower(text);
  for (char& c : spaced)
    if (c == '#' || c == ':' || c == ',' || c == '.') c = ' ';
  const std::vector<std::string> words = ascii_words(spaced);
  for (size_t i = 1; i + 1 < words.size(); ++i) {
    if (words[i] != "candidate") continue;
    const std::string& before = words[i - 1];
    if (before != "reuse" && before != "promote" && before != "accept") continue;
    const std::string& after = words[i + 1];
    int number = 0;
    const auto [end, ec] = std::from_chars(after.data(), after.data() + after.size(), number);
    if (ec == std::errc() && end == after.data() + after.size() && number >= 1 && number <= 4) return number;
  }
  return std::nullopt;
}

std::optional<json> next_chat_message(std::vector<json>::const_iterator& it,
                                      std::vector<json>::const_iterator end) {
  for (; it != end; ++it) {
    if (!it->is_object()) continue;
    const auto role = it->find("role");
    if (role == it->end() || !role->is_string() || (*role != "user" && *role != "assistant")) continue;
    return *it++;
  }
  return std::nullopt;
}

std::optional<json> find_catalog_model(const json& catalog, const json& item) {
  if (!catalog.is_array() || !item.is_object()) return std::nullopt;
  const auto id = item.find("id");
  if (id == item.end() || !id->is_string()) return std::nullopt;
  for (const json& entry : catalog) {
    if (!entry.is_object()) continue;
    const auto own = entry.find("id");
    if (own != entry.end() && own->is_string() && *own == *id) return entry;
  }
  return std::nullopt;
}

std::optional<double> min_ram_gb_of(const json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto it = item.find("min_ram_gb");
  if (it == item.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace sivo::chat

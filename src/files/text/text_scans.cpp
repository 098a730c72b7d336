#include "files/text/text_scans.h"

#include <algorithm>

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::files {
namespace {

using nlohmann::json;

// The text member `key` of an object element, or nothing.
const std::string* text_member(const json& element, const char* key) {
  if (!element.is_object()) return nullptr;
  const auto it = element.find(key);
  return it != element.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

bool is_quote_or_space(char32_t c) { return c == U'"' || c == U'\'' || text::is_unicode_space(c); }

std::string_view trim_quotes_and_spaces(std::string_view text) {
  const std::vector<text::TextChar> chars = text::decode_chars(text);
  size_t first = 0;
  size_t last = chars.size();
  while (first < last && is_quote_or_space(chars[first].cp)) ++first;
  while (last > first && is_quote_or_space(chars[last - 1].cp)) --last;
  if (first == last) return {};
  const size_t begin = chars[first].offset;
  return text.substr(begin, chars[last - 1].offset + chars[last - 1].size - begin);
}

std::vector<std::string> declared_asset_keys(const json& assets) {
  std::vector<std::string> keys;
  if (!assets.is_array()) return keys;
  for (const json& a : assets) {
    const std::string* path = text_member(a, "path");
    if (!path) continue;
    std::string key = *path;
    std::ranges::replace(key, '\\', '/');
    key.erase(0, std::min(key.find_first_not_of('/'), key.size()));
    keys.push_back(std::move(key));
  }
  return keys;
}

std::vector<std::string> wiki_links_from_titles(const json& pages) {
  std::vector<std::string> links;
  if (!pages.is_array()) return links;
  for (const json& p : pages)
    if (const std::string* title = text_member(p, "title")) links.push_back("[[" + *title + "]]");
  return links;
}

std::vector<std::string> lowercase_names(const json& items) {
  std::vector<std::string> names;
  if (!items.is_array()) return names;
  for (const json& item : items)
    if (const std::string* name = text_member(item, "name")) names.push_back(text::to_lower(*name));
  return names;
}

}  // namespace sivo::files

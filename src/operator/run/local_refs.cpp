#include "operator/run/local_refs.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "operator/text/path_forms.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

std::vector<std::string> missing_local_refs(std::string_view page_text, const fs::path& folder) {
  std::vector<std::string> missing, seen;
  std::error_code ec;
  const std::string lower = text::ascii_lower(page_text);
  for (const std::string_view attribute : {"xlink:href=", "href=", "src="}) {
    for (size_t at = lower.find(attribute); at != std::string::npos; at = lower.find(attribute, at + 1)) {
      // "href=" inside "xlink:href=" is the same reference.
      if (attribute == "href=" && at >= 6 && lower.compare(at - 6, 6, "xlink:") == 0) continue;
      const size_t open = at + attribute.size();
      if (open >= page_text.size() || (page_text[open] != '"' && page_text[open] != '\'')) continue;
      const size_t close = page_text.find(page_text[open], open + 1);
      if (close == std::string_view::npos) continue;
      std::string value(text::trim(page_text.substr(open + 1, close - open - 1)));
      const std::string v = text::ascii_lower(value);
      static constexpr std::array<std::string_view, 8> kOutside = {
          "http:", "https:", "//", "data:", "mailto:", "tel:", "javascript:", "#"};
      if (value.empty() ||
          std::ranges::any_of(kOutside, [&](std::string_view p) { return v.starts_with(p); }))
        continue;
      // The file is looked up by its local part; the page's own spelling (without its query or
      // fragment) is what the list shows, once per file.
      const std::string local = local_page_reference(value);
      if (local.empty()) continue;
      value = value.substr(0, value.find_first_of("?#"));
      const std::string ext = text::ascii_lower(fs::path(local).extension().string());
      if (ext != ".css" && ext != ".js" && ext != ".mjs" && ext != ".html" && ext != ".htm") continue;
      const fs::path target = local.starts_with('/') ? folder / local.substr(1) : folder / local;
      if (!fs::exists(target, ec) && std::ranges::find(seen, local) == seen.end()) {
        seen.push_back(local);
        missing.push_back(value);
      }
    }
  }
  return missing;
}

}  // namespace sivo::operator_

#include "operator/kernel/page_refs.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "core/whole_file.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;

namespace {

// The quoted values after every `attribute` of the page, in order.
void quoted_values(std::string_view page, std::string_view attribute, std::vector<std::string>& out) {
  for (size_t at = page.find(attribute); at != std::string_view::npos; at = page.find(attribute, at + 1)) {
    const size_t open = at + attribute.size();
    if (open >= page.size() || (page[open] != '"' && page[open] != '\'')) continue;
    const size_t close = page.find(page[open], open + 1);
    if (close == std::string_view::npos) continue;
    out.emplace_back(text::trim(page.substr(open + 1, close - open - 1)));
  }
}

bool names_local_page_file(std::string_view value) {
  const std::string lower = text::ascii_lower(value);
  for (const std::string_view skipped :
       {"http://", "https://", "//", "/", "data:", "#", "mailto:", "tel:", "javascript:"})
    if (lower.starts_with(skipped)) return false;
  return true;
}

}  // namespace

std::vector<std::string> missing_local_asset_refs(const fs::path& page) {
  const std::optional<std::string> text = read_whole_file(page);
  if (!text) return {};
  std::vector<std::string> values;
  quoted_values(*text, "href=", values);
  quoted_values(*text, "src=", values);
  std::vector<std::string> missing;
  for (const std::string& value : values) {
    if (value.empty() || !names_local_page_file(value)) continue;
    const std::string cut = value.substr(0, value.find_first_of("?#"));
    const std::string extension = text::ascii_lower(fs::path(cut).extension().string());
    static constexpr std::array<std::string_view, 5> kLinked = {".css", ".js", ".mjs", ".html", ".htm"};
    if (std::ranges::find(kLinked, extension) == kLinked.end()) continue;
    std::string_view relative = cut;
    while (relative.starts_with("./")) relative.remove_prefix(2);
    std::error_code ec;
    if (fs::exists(page.parent_path() / relative, ec) || std::ranges::find(missing, cut) != missing.end())
      continue;
    missing.push_back(cut);
  }
  return missing;
}

std::optional<MissingRefsNudge> missing_refs_nudge(const fs::path& page, std::string& nudged) {
  const std::string extension = text::ascii_lower(page.extension().string());
  std::error_code ec;
  if ((extension != ".html" && extension != ".htm" && extension != ".xhtml") || !fs::is_regular_file(page, ec))
    return std::nullopt;
  const std::vector<std::string> missing = missing_local_asset_refs(page);
  if (missing.empty()) return std::nullopt;
  std::string set, listed;
  for (const std::string& ref : missing) {
    set += (set.empty() ? "" : "|") + ref;
    listed += (listed.empty() ? "" : ", ") + ref;
  }
  if (set == nudged) return std::nullopt;
  nudged = set;
  const std::string name = page.has_filename() ? page.filename().string() : page.string();
  return MissingRefsNudge{
      .message = name + " LINKS to local file(s) that don't exist yet: " + listed + ". Do NOT rewrite " + name +
                 " again — call write_file to CREATE each missing file now with REAL content (no "
                 "placeholders), one per turn, using the SAME relative name the page references. Then the "
                 "build can finish.",
      .listed = listed};
}

}  // namespace sivo::operator_::kernel

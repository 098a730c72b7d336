#include "operator/code_search/codebase_view.h"

#include <algorithm>
#include <vector>

#include "core/text.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kCodeExtensions[] = {
    "rs", "ts", "tsx", "js",  "jsx", "mjs", "cjs", "py",  "go", "java", "kt",  "swift", "c",
    "h",  "cc", "cpp", "hpp", "cs",  "rb",  "php", "sql", "sh", "html", "css", "vue",   "svelte"};

uint64_t whole_number(const json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() > 0) return static_cast<uint64_t>(it->get<int64_t>());
  return 0;
}

json member_or(const json& entry, const char* key, json fallback) {
  const auto it = entry.find(key);
  return it == entry.end() ? fallback : *it;
}

}  // namespace

uint64_t file_read_priority(const json& entry) {
  if (!entry.is_object()) return 0;
  const auto risks = entry.find("risks");
  const uint64_t risk_count = risks != entry.end() && risks->is_array() ? risks->size() : 0;
  return whole_number(entry, "lines") + 20 * whole_number(entry, "symbol_count") + 80 * risk_count;
}

json compact_file_entry(const json& entry) {
  const json e = entry.is_object() ? entry : json::object();
  json imports = json::array();
  if (const auto it = e.find("imports"); it != e.end() && it->is_array()) {
    for (size_t i = 0; i < it->size() && i < 8; ++i) imports.push_back((*it)[i]);
  }
  return {{"path", member_or(e, "path", nullptr)},
          {"layer", member_or(e, "layer", nullptr)},
          {"lines", member_or(e, "lines", nullptr)},
          {"symbol_count", member_or(e, "symbol_count", nullptr)},
          {"risks", member_or(e, "risks", json::array())},
          {"imports", std::move(imports)},
          {"score", file_read_priority(e)}};
}

std::string unread_code_files_note(RepositoryIndexCache& cache, std::string_view root,
                                   const std::set<std::string>& covered) {
  const std::string_view trimmed = text::trim(root);
  if (trimmed.empty()) return {};
  const auto index = cache.index(fs::path(trimmed));
  if (!index) return {};
  struct Unread {
    std::string path;
    uintmax_t size;
    size_t symbols;
  };
  std::vector<Unread> unread;
  size_t total = 0, seen = 0;
  std::error_code canonical_ec;
  const fs::path base = fs::canonical(fs::path(trimmed), canonical_ec);
  for (const auto& file : index->files) {
    std::string path = file.rel_path;
    std::replace(path.begin(), path.end(), '\\', '/');
    const size_t dot = path.rfind('.');
    const std::string ext =
        dot == std::string::npos ? std::string() : text::ascii_lower(path.substr(dot + 1));
    if (std::find(std::begin(kCodeExtensions), std::end(kCodeExtensions), ext) == std::end(kCodeExtensions))
      continue;
    ++total;
    if (covered.contains(path)) {
      ++seen;
      continue;
    }
    std::error_code ec;
    const auto size = fs::file_size(base / file.rel_path, ec);
    unread.push_back({path, ec ? 0 : size, file.symbols.size()});
  }
  if (unread.empty()) return {};
  std::stable_sort(unread.begin(), unread.end(),
                   [](const Unread& a, const Unread& b) { return a.size > b.size; });
  std::string list;
  for (size_t i = 0; i < unread.size() && i < 12; ++i) {
    if (i > 0) list += "\n";
    list += "  " + unread[i].path + " (" + std::to_string(unread[i].size) + " bytes, " +
            std::to_string(unread[i].symbols) + " symbols)";
  }
  return "\n\n[what this scan did not read]\nThe graph above covers " + std::to_string(seen) + " of the " +
         std::to_string(total) + " code files under " + std::string(root) +
         ". The scan skips any file over 260 KB and stops after 260 files, so the largest and most central "
         "files "
         "are exactly the ones missing from it. Do NOT treat the graph as the whole codebase.\nThe " +
         std::to_string(unread.size()) + " code file(s) it did not reach, largest first:\n" + list +
         "\nOpen these with read_file (offset/limit) or search_content when the answer could be in them.";
}

}  // namespace sivo::operator_

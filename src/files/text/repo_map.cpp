#include "files/text/repo_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/text.h"
#include "core/whole_file.h"
#include "files/text/hashline.h"

namespace sivo::files {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxDepth = 5;
constexpr size_t kMaxFiles = 200;
constexpr size_t kMaxFunctions = 20;
constexpr size_t kMaxImports = 10;

constexpr std::array<std::string_view, 14> kSourceTypes = {"rs",   "py", "js", "ts",   "html", "css", "json",
                                                           "toml", "md", "go", "java", "c",    "cpp", "h"};
constexpr std::array<std::string_view, 4> kSkippedNames = {"node_modules", "target", "venv", "__pycache__"};

bool skipped(const std::string& name) {
  return name.starts_with('.') || std::ranges::find(kSkippedNames, name) != kSkippedNames.end();
}

void erase_all(std::string& s, std::string_view what) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

RepoMapEntry map_file(const fs::path& file, const fs::path& root, std::string file_type) {
  RepoMapEntry entry;
  std::error_code ec;
  const fs::path relative = file.lexically_relative(root);
  entry.path = (relative.empty() || relative.native().starts_with("..") ? file : relative).string();
  entry.file_type = std::move(file_type);
  // A file that cannot be read, or is no UTF-8 text, counts as empty.
  std::string content = read_whole_file(file).value_or("");
  if (!text::is_valid_utf8(content)) content.clear();
  const auto lines = text_lines(content);
  entry.lines = lines.size();
  entry.functions = source_function_names(content, kMaxFunctions);
  entry.imports = repo_map_import_lines(content, kMaxImports);
  return entry;
}

void walk(const fs::path& folder, const fs::path& root, size_t depth, std::vector<RepoMapEntry>& out,
          bool& full) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end && !full; it.increment(ec)) {
    const fs::path& path = it->path();
    if (skipped(path.filename().string())) continue;
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec || fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (depth < kMaxDepth) walk(path, root, depth + 1, out, full);
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    if (out.size() >= kMaxFiles) {
      full = true;
      return;
    }
    std::string ext = path.extension().string();
    if (ext.size() < 2) continue;
    ext.erase(0, 1);
    if (std::ranges::find(kSourceTypes, ext) == kSourceTypes.end()) continue;
    out.push_back(map_file(path, root, std::move(ext)));
  }
}

std::string summary_of(const std::vector<RepoMapEntry>& entries) {
  size_t total = 0;
  for (const auto& e : entries) total += e.lines;
  std::string out = fmt::format("# Repository Map\n\n{} files, {} total lines\n\n", entries.size(), total);
  for (const auto& e : entries) {
    out += fmt::format("## {} ({} lines)\n", e.path, e.lines);
    if (!e.functions.empty()) out += fmt::format("  Functions: {}\n", fmt::join(e.functions, ", "));
  }
  return out;
}

}  // namespace

std::vector<std::string> repo_map_import_lines(std::string_view source, size_t limit) {
  std::vector<std::string> out;
  for (std::string_view line : text_lines(source)) {
    if (out.size() >= limit) break;
    const std::string_view t = text::trim(line);
    if (t.starts_with("use ") || t.starts_with("import ") || t.starts_with("from ")) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> source_function_names(std::string_view source, size_t limit) {
  static constexpr std::array<std::string_view, 6> kMarkers = {"pub fn ",   "fn ",       "def ",
                                                               "function ", "async fn ", "async def "};
  std::vector<std::string> names;
  for (std::string_view line : text_lines(source)) {
    if (names.size() >= limit) break;
    const std::string_view t = text::trim(line);
    const bool definition = std::ranges::any_of(kMarkers, [&](auto m) { return t.starts_with(m); }) ||
                            (t.starts_with("export") && t.find("function") != std::string_view::npos);
    if (!definition) continue;
    std::string name(t.substr(0, t.find('(')));
    for (std::string_view marker : {"pub fn ", "fn ", "def ", "function ", "async ", "export "})
      erase_all(name, marker);
    names.emplace_back(text::trim(name));
  }
  return names;
}

RepoMap map_repository(const fs::path& root) {
  RepoMap map;
  // The skip rules hold for the root itself: a hidden or build folder maps nothing.
  if (!root.empty() && !skipped(root.filename().string())) {
    bool full = false;
    walk(root, root, 1, map.entries, full);
  }
  map.summary = summary_of(map.entries);
  return map;
}

}  // namespace sivo::files

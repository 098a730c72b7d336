#include "operator/execute/no_call_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/text.h"
#include "core/whole_file.h"

namespace sivo::operator_::execute {

namespace fs = std::filesystem;

namespace {

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

std::string leading_identifier(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && identifier_char(s[n])) ++n;
  return std::string(s.substr(0, n));
}

// The names a module binds at its top level: functions, classes, plain assignments and imports.
std::set<std::string> top_level_names(std::string_view source) {
  std::set<std::string> names;
  for (const auto raw : text::split_lines(source)) {
    if (raw.empty() || raw[0] == ' ' || raw[0] == '\t' || raw[0] == '#') continue;
    std::string_view line = raw;
    if (line.starts_with("async ")) line.remove_prefix(6);
    if (line.starts_with("def ") || line.starts_with("class ")) {
      const std::string name = leading_identifier(text::trim(line.substr(line.find(' ') + 1)));
      if (!name.empty()) names.insert(name);
      continue;
    }
    if (line.starts_with("import ") || line.starts_with("from ")) {
      // "import a as b", "from x import a, b as c": the bound names.
      const size_t at = line.starts_with("from ") ? line.find(" import ") : 0;
      if (at == std::string_view::npos) continue;
      std::string_view list = line.substr(line.starts_with("from ") ? at + 8 : 7);
      for (const auto& piece : split_commas(list)) {
        std::string_view item = text::trim(piece);
        if (const size_t as = item.find(" as "); as != std::string_view::npos)
          item = text::trim(item.substr(as + 4));
        const std::string name = leading_identifier(item);
        if (!name.empty()) names.insert(name);
      }
      continue;
    }
    // "NAME = ...", "NAME: int = ...", "a, b = ..."
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0 || (eq + 1 < line.size() && line[eq + 1] == '=') ||
        std::string_view("<>!+-*/%&|^@").find(line[eq - 1]) != std::string_view::npos)
      continue;
    for (const auto& piece : split_commas(line.substr(0, eq))) {
      const std::string_view target = text::trim(piece);
      const std::string name = leading_identifier(target);
      const std::string_view rest = text::trim(target.substr(name.size()));
      if (!name.empty() && (rest.empty() || rest.starts_with(':'))) names.insert(name);
    }
  }
  return names;
}

}  // namespace

std::optional<std::string> failing_files_message(const std::vector<fs::path>& existing,
                                                 const FileCheck& check) {
  std::vector<std::string> lines;
  for (const auto& file : existing) {
    const std::optional<std::string> report = check(file);
    if (!report) continue;
    std::string first;
    for (const auto line : text::split_lines(*report))
      if (text::ascii_lower(line).find("error") != std::string::npos) {
        first = std::string(text::trim(line));
        break;
      }
    lines.push_back(file.string() + ": " + text::utf8_prefix_chars(first, 140));
  }
  if (lines.empty()) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "  |  " : "") + lines[i];
  return "NOT DONE — these files exist but FAIL a syntax/compile check: " + joined +
         ". Fix the error(s) with edit_file or write_file, re-check, and only stop once they pass.";
}

std::vector<fs::path> collect_python_sources(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".py" && it->is_regular_file(ec)) out.push_back(it->path());
  std::ranges::sort(out);
  if (out.size() > 60) out.resize(60);
  return out;
}

std::vector<BrokenReference> find_cross_file_references(const std::vector<fs::path>& sources) {
  std::map<std::string, std::set<std::string>> defined;
  std::map<std::string, std::string> texts;
  for (const auto& file : sources) {
    auto content = read_whole_file(file);
    if (!content) continue;
    const std::string stem = file.stem().string();
    defined[stem] = top_level_names(*content);
    texts[stem] = std::move(*content);
  }
  std::vector<BrokenReference> out;
  for (const auto& [importer, source] : texts)
    for (const auto raw : text::split_lines(source)) {
      const std::string_view line = text::trim(raw);
      if (!line.starts_with("from ")) continue;
      const size_t at = line.find(" import ");
      if (at == std::string_view::npos) continue;
      const std::string module(text::trim(line.substr(5, at - 5)));
      const auto found = defined.find(module);
      if (found == defined.end() || module == importer) continue;
      std::string list(line.substr(at + 8));
      std::erase_if(list, [](char c) { return c == '(' || c == ')'; });
      for (const auto& piece : split_commas(list)) {
        const std::string name = leading_identifier(text::trim(piece));
        if (name.empty() || name == "*" || found->second.contains(name)) continue;
        out.push_back({importer, name, module, {found->second.begin(), found->second.end()}});
      }
    }
  return out;
}

std::optional<std::string> cross_file_message(const std::vector<std::string>& touched) {
  const auto first = std::ranges::find_if(
      touched, [](const std::string& f) { return f.ends_with(".py") && !fs::path(f).parent_path().empty(); });
  if (first == touched.end()) return std::nullopt;
  const auto broken = find_cross_file_references(collect_python_sources(fs::path(*first).parent_path()));
  if (broken.empty()) return std::nullopt;
  std::string lines;
  for (size_t i = 0; i < broken.size() && i < 3; ++i) {
    const BrokenReference& b = broken[i];
    std::string names;
    for (size_t k = 0; k < b.defined.size() && k < 8; ++k) names += (k ? ", " : "") + b.defined[k];
    lines += (i ? "  |  " : "") +
             fmt::format(
                 "{}.py imports `{}` from {}.py, but {}.py no longer defines it (it defines: {}). Update "
                 "{}.py to use the correct name AND fix any calls to the old name.",
                 b.importer, b.name, b.definer, b.definer, names, b.importer);
  }
  return "NOT DONE — a symbol you changed left a BROKEN cross-file reference: " + lines +
         " Propagate the change to every consumer, then re-verify by importing/running the affected module.";
}

std::string pending_step(const std::vector<TodoItem>& todo) {
  for (const auto& item : todo)
    if (!item.done)
      return text::trim(item.content).empty() ? std::string("continue the build") : item.content;
  return "continue the build";
}

}  // namespace sivo::operator_::execute

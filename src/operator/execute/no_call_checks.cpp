#include "operator/execute/no_call_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>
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

// The identifier at the start of the text after its leading blanks; none when the text does not
// start with a letter or "_".
std::optional<std::string> leading_identifier(std::string_view s) {
  s = text::trim(s);
  if (s.empty() || !(identifier_char(s[0]) && !(s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
  size_t n = 0;
  while (n < s.size() && identifier_char(s[n])) ++n;
  return std::string(s.substr(0, n));
}

std::string_view after(std::string_view s, std::string_view mark) {
  const size_t at = s.find(mark);
  return at == std::string_view::npos ? std::string_view() : s.substr(at + mark.size());
}

std::string_view strip_parens(std::string_view s) {
  s = text::trim(s);
  while (!s.empty() && (s.front() == '(' || s.front() == ')')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '(' || s.back() == ')')) s.remove_suffix(1);
  return text::trim(s);
}

void add(std::set<std::string>& names, const std::optional<std::string>& name) {
  if (name) names.insert(*name);
}

// The names a module defines or imports, top level or nested: functions, classes, `__all__` and the
// names it lists, imports, assignment targets and annotated names.
std::set<std::string> module_names(std::string_view source) {
  std::set<std::string> names;
  for (const auto raw : text::split_lines(source)) {
    std::string_view line = text::trim(raw);
    if (line.empty() || line[0] == '#') continue;
    std::string_view def = line.starts_with("async ") ? line.substr(6) : line;
    if (def.starts_with("def ")) {
      add(names, leading_identifier(def.substr(4)));
    } else if (line.starts_with("class ")) {
      add(names, leading_identifier(line.substr(6)));
    } else if (line.starts_with("__all__")) {
      names.insert("__all__");
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view rest = line.substr(eq + 1);
      while (true) {
        const size_t open = rest.find_first_of("'\"");
        if (open == std::string_view::npos) break;
        const size_t close = rest.find_first_of("'\"", open + 1);
        if (close == std::string_view::npos) break;
        if (close > open + 1) names.insert(std::string(rest.substr(open + 1, close - open - 1)));
        rest.remove_prefix(close + 1);
      }
    } else if (line.starts_with("import ")) {
      for (const auto& piece : split_commas(line.substr(7))) {
        const std::string_view part = text::trim(piece);
        add(names, leading_identifier(part.find(" as ") != std::string_view::npos ? after(part, " as ") : part));
      }
    } else if (line.starts_with("from ")) {
      if (line.find(" import ") == std::string_view::npos) continue;
      for (const auto& piece : split_commas(after(line, " import "))) {
        const std::string_view part = strip_parens(piece);
        if (part.empty() || part == "*") continue;
        add(names, leading_identifier(part.find(" as ") != std::string_view::npos ? after(part, " as ") : part));
      }
    } else if (const size_t eq = line.find('=');
               eq != std::string_view::npos && !(eq + 1 < line.size() && line[eq + 1] == '=') &&
               !(eq > 0 && std::string_view("!<=>").find(line[eq - 1]) != std::string_view::npos)) {
      std::string_view target = line.substr(0, eq);
      target = target.substr(0, target.find(':'));
      for (const auto& piece : split_commas(target)) {
        const std::string_view part = text::trim(piece);
        if (const auto name = leading_identifier(part); name && *name == part) names.insert(*name);
      }
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view before = text::trim(line.substr(0, colon));
      if (const auto name = leading_identifier(before); name && *name == before) names.insert(*name);
    }
  }
  return names;
}

constexpr std::array<std::string_view, 71> kLibraryModules = {
    "abc",      "argparse",   "ast",      "asyncio",   "base64",     "collections", "concurrent", "contextlib",
    "copy",     "csv",        "dataclasses", "datetime", "decimal",  "email",       "enum",       "functools",
    "glob",     "hashlib",    "html",     "http",      "importlib",  "inspect",     "io",         "itertools",
    "json",     "logging",    "math",     "os",        "pathlib",    "pickle",      "queue",      "random",
    "re",       "secrets",    "select",   "shutil",    "signal",     "socket",      "sqlite3",    "ssl",
    "stat",     "string",     "struct",   "subprocess", "sys",       "tempfile",    "textwrap",   "threading",
    "time",     "token",      "types",    "typing",    "unittest",   "urllib",      "uuid",       "warnings",
    "xml",      "zipfile",    "numpy",    "pandas",    "requests",   "flask",       "django",     "pytest",
    "pydantic", "fastapi",    "sqlalchemy", "click",   "yaml",       "setuptools",  "pip"};

constexpr std::array<std::string_view, 26> kIgnoredCalls = {
    "abs", "all", "any",   "bool",  "dict", "enumerate", "float", "int", "len",    "list",  "max", "min", "open",
    "print", "range", "set", "str", "sum",  "tuple",     "zip",   "if",  "for",    "while", "return", "class", "def"};

bool is_known_library_module(std::string_view module) {
  return std::ranges::find(kLibraryModules, module) != kLibraryModules.end();
}

// The part of a name after its last "_".
std::string_view last_name_part(std::string_view name) {
  const size_t at = name.rfind('_');
  return at == std::string_view::npos ? name : name.substr(at + 1);
}

struct SiblingImport {
  std::string module, name, alias;
  auto operator<=>(const SiblingImport&) const = default;
};

// "from M import a, b as c" lines naming a sibling module by its last component; a relative import
// deeper than the folder and a star import are left out.
std::vector<SiblingImport> sibling_imports(std::string_view source) {
  std::vector<SiblingImport> out;
  for (const auto raw : text::split_lines(source)) {
    const std::string_view line = text::trim(raw);
    if (!line.starts_with("from ")) continue;
    const size_t at = line.find(" import ");
    if (at == std::string_view::npos) continue;
    std::string_view module = text::trim(line.substr(5, at - 5));
    if (module.starts_with('.')) {
      while (module.starts_with('.')) module.remove_prefix(1);
      if (module.find('.') != std::string_view::npos) continue;
    }
    if (const size_t dot = module.rfind('.'); dot != std::string_view::npos) module = module.substr(dot + 1);
    module = text::trim(module);
    if (module.empty()) continue;
    const std::string_view list = strip_parens(line.substr(at + 8));
    if (list.find('*') != std::string_view::npos) continue;
    for (const auto& piece : split_commas(list)) {
      const std::string_view part = text::trim(piece);
      if (part.empty()) continue;
      const size_t as = part.find(" as ");
      const auto name = leading_identifier(as == std::string_view::npos ? part : part.substr(0, as));
      const auto alias = as == std::string_view::npos ? name : leading_identifier(part.substr(as + 4));
      if (name && alias) out.push_back({std::string(module), *name, *alias});
    }
  }
  return out;
}

// Every identifier directly followed (after blanks) by "(".
std::set<std::string> called_names(std::string_view source) {
  std::set<std::string> out;
  size_t i = 0;
  while (i < source.size()) {
    const char c = source[i];
    const bool starts = identifier_char(c) && !(c >= '0' && c <= '9') && (i == 0 || !identifier_char(source[i - 1]));
    if (!starts) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < source.size() && identifier_char(source[j])) ++j;
    size_t k = j;
    while (k < source.size() && (source[k] == ' ' || source[k] == '\t' || source[k] == '\r' || source[k] == '\n')) ++k;
    if (k < source.size() && source[k] == '(') out.insert(std::string(source.substr(i, j - i)));
    i = j;
  }
  return out;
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

std::vector<CrossFileReference> find_cross_file_references(const std::vector<ModuleSource>& modules) {
  std::map<std::string, std::set<std::string>> names;
  for (const ModuleSource& m : modules) names[m.module] = module_names(m.text);
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::vector<CrossFileReference> out;
  for (const ModuleSource& m : modules) {
    const std::vector<SiblingImport> imports = sibling_imports(m.text);
    const auto sibling = [&](const SiblingImport& i) -> const std::set<std::string>* {
      if (i.module == m.module || is_known_library_module(i.module)) return nullptr;
      const auto found = names.find(i.module);
      if (found == names.end() || found->second.contains("__getattr__")) return nullptr;
      return &found->second;
    };
    std::vector<SiblingImport> valid;
    for (const SiblingImport& i : imports) {
      const std::set<std::string>* defined = sibling(i);
      if (!defined) continue;
      if (defined->contains(i.name)) {
        valid.push_back(i);
        continue;
      }
      if (names.contains(i.name)) continue;  // a submodule import
      if (seen.emplace(m.module, i.module, i.name).second)
        out.push_back({m.module, i.module, i.name, {defined->begin(), defined->end()}});
    }
    std::ranges::sort(valid);
    valid.erase(std::unique(valid.begin(), valid.end()), valid.end());
    if (valid.size() != 1) continue;
    const SiblingImport& only = valid.front();
    const std::set<std::string>& own = names[m.module];
    for (const std::string& called : called_names(m.text)) {
      if (own.contains(called) || std::ranges::find(kIgnoredCalls, called) != kIgnoredCalls.end() ||
          called == only.alias || called.size() < 4 || only.alias.size() < 4)
        continue;
      const std::string_view part = last_name_part(called);
      if (part.size() < 4 || part != last_name_part(only.alias)) continue;
      if (seen.emplace(m.module, only.module, called).second)
        out.push_back({m.module, only.module, called, {only.alias}, true});
    }
  }
  return out;
}

std::vector<CrossFileReference> find_cross_file_references(const std::vector<fs::path>& sources) {
  std::vector<ModuleSource> modules;
  for (const auto& file : sources)
    if (auto content = read_whole_file(file)) modules.push_back({file.stem().string(), std::move(*content)});
  return find_cross_file_references(modules);
}

std::optional<std::string> cross_file_message(const std::vector<std::string>& touched) {
  const auto first = std::ranges::find_if(
      touched, [](const std::string& f) { return f.ends_with(".py") && !fs::path(f).parent_path().empty(); });
  if (first == touched.end()) return std::nullopt;
  const auto broken = find_cross_file_references(collect_python_sources(fs::path(*first).parent_path()));
  if (broken.empty()) return std::nullopt;
  std::string lines;
  for (size_t i = 0; i < broken.size() && i < 3; ++i) {
    const CrossFileReference& b = broken[i];
    std::string names;
    for (size_t k = 0; k < b.candidates.size() && k < 8; ++k) names += (k ? ", " : "") + b.candidates[k];
    if (b.stale_call) {
      lines += (i ? "  |  " : "") +
               fmt::format("{}.py still calls `{}`, the old name of `{}` it imports from {}.py. Update every "
                           "call in {}.py to the new name.",
                           b.file, b.name, names, b.module, b.file);
      continue;
    }
    lines += (i ? "  |  " : "") +
             fmt::format(
                 "{}.py imports `{}` from {}.py, but {}.py no longer defines it (it defines: {}). Update "
                 "{}.py to use the correct name AND fix any calls to the old name.",
                 b.file, b.name, b.module, b.module, names, b.file);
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

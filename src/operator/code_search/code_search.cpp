#include "operator/code_search/code_search.h"

#include <algorithm>
#include <chrono>

#include "core/process.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "operator/code_search/glob_filter.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExcludedDirs[] = {".git", "node_modules", "target", ".venv", "__pycache__"};
constexpr size_t kMaxResults = 200;
constexpr size_t kMaxFiles = 5000;
constexpr size_t kMaxFolders = 60000;
constexpr int kMaxWalkDepth = 40;

bool excluded(std::string_view name) {
  return std::find(std::begin(kExcludedDirs), std::end(kExcludedDirs), name) != std::end(kExcludedDirs);
}

struct TextSearch {
  std::string needle;
  bool ignore_case = false;
  const ContentSearchRequest* request = nullptr;
  std::optional<GlobFilter> glob;
  std::vector<std::string> results;
};

void search_text_fallback(TextSearch& s, const fs::path& folder, const std::string& prefix, int depth) {
  if (depth > kMaxWalkDepth || s.results.size() >= kMaxResults) return;
  if (s.request->max_depth && *s.request->max_depth < depth) return;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    if (s.results.size() >= kMaxResults) return;
    const std::string name = entry.path().filename().string();
    if (excluded(name) || name.starts_with(".")) continue;
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    std::error_code sec;
    const auto st = entry.symlink_status(sec);
    if (sec || fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      search_text_fallback(s, entry.path(), rel, depth + 1);
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    if (s.glob && !glob_filter_matches(*s.glob, rel)) continue;
    const auto content = read_utf8_file(entry.path(), size_t{64} << 20);
    if (!content) continue;
    size_t number = 0;
    for (const auto line : text::split_lines(*content)) {
      ++number;
      const std::string hay = s.ignore_case ? text::ascii_lower(line) : std::string(line);
      if (hay.find(s.needle) == std::string::npos) continue;
      if (s.request->mode == SearchMode::files) {
        s.results.push_back(rel);
        break;
      }
      s.results.push_back(rel + ":" + std::to_string(number) + ":" + std::string(text::trim(line)));
      if (s.results.size() >= kMaxResults) return;
    }
  }
}

struct Walk {
  std::optional<GlobFilter> glob;
  const Clock* clock = nullptr;  // the deadline's
  std::chrono::steady_clock::time_point deadline;
  std::vector<IgnoreRuleSet> rules;
  std::vector<std::pair<std::string, fs::file_time_type>> found;
  size_t folders = 0;
  bool stopped = false;
};

void walk_find_files(Walk& w, const fs::path& folder, const std::string& prefix, int depth) {
  if (depth > kMaxWalkDepth || w.found.size() >= kMaxFiles || w.folders >= kMaxFolders ||
      (w.folders % 64 == 63 && w.clock->steady_now() > w.deadline)) {
    w.stopped = true;
    return;
  }
  ++w.folders;
  bool pushed = false;
  std::error_code ec;
  const fs::path ignore_file = folder / ".gitignore";
  if (fs::is_regular_file(fs::symlink_status(ignore_file, ec))) {
    if (const auto text_value = read_utf8_file(ignore_file, 262144)) {
      auto rules = parse_ignore_rules(*text_value);
      if (!rules.empty()) {
        w.rules.push_back({prefix, std::move(rules)});
        pushed = true;
      }
    }
  }
  std::vector<std::string> subfolders;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    // Links are never followed: a link cycle cannot keep the walk going.
    if (sec || fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      if (!excluded(name) && ignore_rules_verdict(w.rules, rel, true) != IgnoreVerdict::ignored) {
        subfolders.push_back(name);
      }
      continue;
    }
    if (ignore_rules_verdict(w.rules, rel, false) == IgnoreVerdict::ignored) continue;
    if (w.glob && !glob_filter_matches(*w.glob, rel)) continue;
    fs::file_time_type when = fs::file_time_type::min();
    if (auto t = it->last_write_time(sec); !sec) when = t;
    w.found.emplace_back(rel, when);
    if (w.found.size() >= kMaxFiles) {
      w.stopped = true;
      break;
    }
  }
  std::sort(subfolders.begin(), subfolders.end());
  for (const auto& name : subfolders) {
    if (w.found.size() >= kMaxFiles || w.folders >= kMaxFolders) {
      w.stopped = true;
      break;
    }
    walk_find_files(w, folder / name, prefix.empty() ? name : prefix + "/" + name, depth + 1);
  }
  if (pushed) w.rules.pop_back();
}

std::string first_line(std::string_view s) {
  const auto lines = text::split_lines(text::trim(s));
  return lines.empty() ? std::string() : std::string(lines.front());
}

}  // namespace

std::vector<std::string> content_search_arguments(const ContentSearchRequest& r) {
  std::vector<std::string> a = {"--no-heading", "--line-number", "--max-count", "200"};
  a.push_back(r.case_mode == SearchCase::sensitive     ? "-s"
              : r.case_mode == SearchCase::insensitive ? "-i"
                                                       : "-S");
  if (r.literal) a.push_back("-F");
  if (r.max_depth) {
    a.push_back("--max-depth");
    a.push_back(std::to_string(std::clamp(*r.max_depth, 0, 64)));
  }
  for (const auto dir : kExcludedDirs) {
    a.push_back("--glob");
    a.push_back("!" + std::string(dir));
  }
  if (r.glob && !text::trim(*r.glob).empty()) {
    a.push_back("--glob");
    a.push_back(std::string(text::trim(*r.glob)));
  }
  if (r.mode == SearchMode::count) {
    a.push_back("--count-matches");
  } else if (r.mode == SearchMode::files) {
    a.push_back("--files-with-matches");
  } else if (r.context > 0) {
    a.push_back("-C");
    a.push_back(std::to_string(std::min(r.context, 20)));
  }
  a.push_back("-e");
  a.push_back(r.pattern);
  a.push_back(r.path.string());
  return a;
}

std::string run_content_search(const ContentSearchRequest& r, const Env& env) {
  const auto rg = find_program("rg", env);
  if (rg) {
    ProcessSpec spec;
    spec.program = *rg;
    spec.args = content_search_arguments(r);
    spec.allow_listed_env = true;
    spec.time_limit = r.time_limit;
    const auto outcome = run_process(spec);
    if (outcome) {
      // What a search cut off at its limit found says nothing of what it did not reach.
      if (outcome->timed_out)
        return "Cannot search for '" + r.pattern + "': the search did not finish within its time limit";
      if (outcome->exit_code > 1) {
        const std::string why = first_line(text::lossy_utf8(outcome->err));
        return "Cannot search for '" + r.pattern +
               "': " + (why.empty() ? "ripgrep refused the pattern" : why);
      }
      const std::string out = text::lossy_utf8(outcome->out);
      if (text::trim(out).empty())
        return "No match for '" + r.pattern + "' in " + r.path.string() + " (searched with ripgrep).";
      return out;
    }
  }
  TextSearch s;
  const bool has_upper =
      std::any_of(r.pattern.begin(), r.pattern.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  s.ignore_case = r.case_mode == SearchCase::insensitive || (r.case_mode == SearchCase::smart && !has_upper);
  s.needle = s.ignore_case ? text::ascii_lower(r.pattern) : r.pattern;
  s.request = &r;
  if (r.glob && !text::trim(*r.glob).empty()) s.glob = compile_glob_filter(*r.glob, false);
  std::error_code ec;
  if (fs::is_regular_file(r.path, ec)) {
    search_text_fallback(s, r.path.parent_path(), "", 0);
    std::erase_if(s.results, [&](const std::string& line) {
      const std::string name = r.path.filename().string();
      return !(line == name || line.starts_with(name + ":"));
    });
  } else {
    search_text_fallback(s, r.path, "", 0);
  }
  if (s.results.empty()) {
    return "No match for '" + r.pattern + "' in " + r.path.string() +
           " (ripgrep is not installed here, so this was a plain text search, not a regular expression).";
  }
  std::string joined;
  for (const auto& line : s.results) joined += (joined.empty() ? "" : "\n") + line;
  return joined;
}

FindFilesResult find_files(const FindFilesRequest& request, const Clock& clock, const Env& env) {
  FindFilesResult result;
  const size_t limit = std::clamp<size_t>(request.limit, 1, 1000);
  std::vector<std::pair<std::string, fs::file_time_type>> found;
  bool listed = false;
  const auto name_filter = compile_glob_filter(request.pattern, false, GlobCase::ascii_insensitive);
  if (const auto rg = find_program("rg", env)) {
    ProcessSpec spec;
    spec.program = *rg;
    spec.args = {"--files", "--hidden"};
    for (const auto dir : kExcludedDirs) {
      spec.args.push_back("--glob");
      spec.args.push_back("!" + std::string(dir));
    }
    // The name pattern is applied here rather than with another --glob: ripgrep lets a --glob
    // override ignore files, which would list files that .gitignore hides.
    spec.working_dir = request.root;
    spec.allow_listed_env = true;
    spec.stdout_cap = size_t{64} << 20;
    spec.time_limit = std::chrono::seconds(60);
    const auto outcome = run_process(spec);
    if (outcome && (outcome->exit_code == 0 || outcome->exit_code == 1)) {
      listed = true;
      std::vector<std::string> paths;
      const std::string listing = text::lossy_utf8(outcome->out);
      for (auto line : text::split_lines(listing)) {
        std::string p(text::trim(line));
        std::replace(p.begin(), p.end(), '\\', '/');
        while (p.starts_with("./")) p.erase(0, 2);
        while (p.starts_with("/")) p.erase(0, 1);
        if (!p.empty() && (!name_filter || glob_filter_matches(*name_filter, p)))
          paths.push_back(std::move(p));
      }
      result.total = paths.size();
      if (paths.size() > kMaxFiles) {
        paths.resize(kMaxFiles);
        result.stopped_early = true;
      }
      for (auto& p : paths) {
        std::error_code ec;
        auto when = fs::last_write_time(request.root / p, ec);
        found.emplace_back(std::move(p), ec ? fs::file_time_type::min() : when);
      }
    }
  }
  if (!listed) {
    Walk w;
    w.clock = &clock;
    w.deadline = clock.steady_now() + std::chrono::seconds(8);
    w.glob = name_filter;
    walk_find_files(w, request.root, "", 0);
    found = std::move(w.found);
    result.total = found.size();
    result.folders_scanned = w.folders;
    result.used_builtin_walk = true;
    result.stopped_early = w.stopped;
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  for (size_t i = 0; i < found.size() && i < limit; ++i) result.paths.push_back(found[i].first);
  return result;
}

}  // namespace sivo::operator_

#include "desktop/installed_launchers.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/text.h"
#include "core/whole_file.h"
#include "desktop/open_app.h"
#include "core/text_scan.h"

namespace sivo::desktop {

namespace fs = std::filesystem;

namespace {

using sivo::text::contains;

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The first value of `key` in the entry (its "[Desktop Entry]" keys are read wherever they stand).
std::string entry_value(std::string_view body, std::string_view key) {
  for (const auto line : text::split_lines(body)) {
    const std::string_view t = text::trim(line);
    if (t.size() > key.size() && t.starts_with(key) && t[key.size()] == '=')
      return std::string(text::trim(t.substr(key.size() + 1)));
  }
  return "";
}

// The value after "WINEPREFIX=" in an Exec line, without its quotes.
std::string exec_wineprefix(std::string_view exec) {
  const size_t at = exec.find("WINEPREFIX=");
  if (at == std::string_view::npos) return "";
  std::string_view rest = exec.substr(at + 11);
  std::string value;
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
    const char quote = rest.front();
    const size_t end = rest.find(quote, 1);
    value = std::string(rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  } else {
    value = std::string(rest.substr(0, rest.find_first_of(" \t")));
  }
  return value;
}

// The Exec line without its field codes (%f %F %u %U %d %D %n %N %i %c %k %v %m) and the blanks
// before each.
std::string without_field_codes(std::string_view exec) {
  static constexpr std::string_view kCodes = "fFuUdDnNickvm";
  std::string out;
  for (size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] == '%' && i + 1 < exec.size() && kCodes.find(exec[i + 1]) != std::string_view::npos) {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      ++i;
      continue;
    }
    out += exec[i];
  }
  return std::string(text::trim(out));
}

}  // namespace

std::vector<LauncherFolder> launcher_folders(const fs::path& home,
                                             const std::vector<fs::path>& application_dirs) {
  std::vector<LauncherFolder> out;
  if (!home.empty()) {
    out.push_back({home / "Desktop", 8});
    out.push_back({home / "Applications", 6});
    out.push_back({home / ".local" / "share" / "applications", 4});
  }
  out.push_back({"/Applications", 4});
  out.push_back({"/usr/share/applications", 2});
  for (const auto& dir : application_dirs) {
    const bool listed = std::ranges::any_of(
        out, [&](const LauncherFolder& f) { return f.dir.lexically_normal() == dir.lexically_normal(); });
    if (!listed) out.push_back({dir, 2});
  }
  return out;
}

std::optional<LauncherCandidate> score_launcher(const fs::path& file, std::string_view body,
                                                const std::vector<std::string>& terms, int folder_bonus) {
  LauncherCandidate c;
  c.file = file;
  c.name = entry_value(body, "Name");
  c.exec = entry_value(body, "Exec");
  c.path = entry_value(body, "Path");
  c.wineprefix = exec_wineprefix(c.exec);
  const std::string comment = entry_value(body, "Comment");
  const std::string base = text::ascii_lower(file.filename().string());
  const std::string name = text::ascii_lower(c.name);
  const std::string exec = text::ascii_lower(c.exec);
  const std::string lower_comment = text::ascii_lower(comment);
  const std::string together = base + "\n" + name + "\n" + exec + "\n" + lower_comment;
  int matched = 0;
  int score = 0;
  for (const auto& term : terms) {
    if (term.empty() || !contains(together, term)) continue;
    ++matched;
    if (contains(name, term)) score += 30;
    if (contains(base, term)) score += 20;
    if (contains(exec, term)) score += 8;
    if (contains(lower_comment, term)) score += 5;
  }
  if (matched == 0) return std::nullopt;
  score += 10 * matched + folder_bonus;
  // A file-type handler, not the application: wine-extension-*, *mime*, *extension*.
  if (contains(base, "mime") || contains(base, "extension")) score -= 40;
  for (std::string_view word : {"uninstall", "remove"})
    if (contains(base, word) || contains(name, word) || contains(exec, word)) {
      score -= 50;
      break;
    }
  if (text::ascii_lower(entry_value(body, "NoDisplay")) == "true") score -= 25;
  if (entry_value(body, "Type") == "Application") score += 2;
  if (!c.path.empty()) {
    if (is_dir(c.path)) {
      score += 5;
    } else {
      score -= 45;
      c.stale = true;
    }
  }
  if (!c.wineprefix.empty()) {
    if (!is_dir(fs::path(c.wineprefix) / "drive_c")) {
      score -= 80;
      c.stale = true;
    }
    if (c.wineprefix.starts_with("/tmp/")) score -= 15;
  }
  c.score = score;
  return c;
}

LauncherChoice choose_installed_launcher(const std::vector<std::string>& terms,
                                         const std::vector<LauncherFolder>& folders,
                                         const std::vector<fs::path>& application_dirs) {
  LauncherChoice choice;
  std::string& out = choice.report;
  out = "Installed desktop launcher route for requested tool:\n";
  std::set<fs::path> seen;
  for (const auto& folder : folders) {
    if (!is_dir(folder.dir)) continue;
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder.dir, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      if (it.depth() >= 3) it.disable_recursion_pending();
      if (it->path().extension() == ".desktop" && it->is_regular_file(ec)) entries.push_back(it->path());
    }
    std::ranges::sort(entries);
    for (const auto& file : entries) {
      const fs::path key = fs::weakly_canonical(file, ec);
      if (!seen.insert(ec ? file : key).second) continue;
      const auto body = read_whole_file(file);
      if (!body) continue;
      auto scored = score_launcher(file, *body, terms, folder.bonus);
      if (!scored) continue;
      out += scored->stale ? fmt::format("Candidate launcher: {} (score {}, stale runtime/prefix)\n",
                                         file.string(), scored->score)
                           : fmt::format("Candidate launcher: {} (score {})\n", file.string(), scored->score);
      if (!choice.best || scored->score > choice.best->score) choice.best = std::move(*scored);
    }
  }
  if (!choice.best) {
    out += "No matching installed desktop launcher found.\n";
    return choice;
  }
  const LauncherCandidate& best = *choice.best;
  const std::string exec = without_field_codes(best.exec);
  if (exec.empty()) {
    out += fmt::format("Matching launcher has no Exec line: {}\n", best.file.string());
    return choice;
  }
  if (!best.path.empty() && !is_dir(best.path)) {
    out += fmt::format(
        "Matching launcher is stale: Path does not exist for {}\nMissing Path: {}\nDo not treat this as an "
        "installed/runnable app. Repair or reinstall the named tool, then relaunch from verified evidence.\n",
        best.file.string(), best.path);
    return choice;
  }
  if (!best.wineprefix.empty() && !is_dir(fs::path(best.wineprefix) / "drive_c")) {
    out += fmt::format(
        "Matching launcher is stale: Wine prefix does not exist or has no drive_c for {}\nMissing/stale "
        "WINEPREFIX: {}\nDo not treat this as an installed/runnable app. Repair or reinstall the named "
        "Windows "
        "app into a user-owned persistent prefix, then relaunch from verified evidence.\n",
        best.file.string(), best.wineprefix);
    return choice;
  }
  const std::string stem = best.file.stem().string();
  const bool installed = std::ranges::any_of(application_dirs, [&](const fs::path& dir) {
    return best.file.parent_path().lexically_normal() == dir.lexically_normal();
  });
  if (!installed || !is_valid_app_name(stem)) {
    out += fmt::format(
        "Matching launcher found but not started: {} lies outside the installed application folders that "
        "open_app starts from.\nExec: {}\n",
        best.file.string(), exec);
    return choice;
  }
  out += fmt::format("Launching installed desktop entry: {}\nLauncher score: {}\nExec: {}\n",
                     best.file.string(), best.score, exec);
  if (!best.path.empty()) out += fmt::format("Path: {}\n", best.path);
  choice.app_name = stem;
  return choice;
}

}  // namespace sivo::desktop

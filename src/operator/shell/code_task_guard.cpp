#include "operator/shell/code_task_guard.h"

#include <algorithm>
#include <system_error>

#include "core/confined_path.h"
#include "core/text.h"
#include "gitops/git_tools.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

std::string forward_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The path without trailing separators (the root itself stays "/").
std::string without_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::optional<std::string> leading_cd_target(std::string_view command) {
  const std::string_view t = text::trim(command);
  if (!t.starts_with("cd ")) return std::nullopt;
  std::string_view rest = t.substr(3);
  size_t end = rest.find("&&");
  if (end == std::string_view::npos) end = rest.find(';');
  std::string_view target = text::trim(rest.substr(0, end));
  while (!target.empty() && (target.front() == '"' || target.front() == '\'')) target.remove_prefix(1);
  while (!target.empty() && (target.back() == '"' || target.back() == '\'')) target.remove_suffix(1);
  if (target.empty()) return std::nullopt;
  return std::string(target);
}

std::optional<std::string> code_task_root_guard(std::string_view text, const fs::path& source_root,
                                                const fs::path& isolated_root, std::string_view home) {
  const std::string root = without_trailing_slashes(source_root.string());
  if (root.empty()) return std::nullopt;
  const std::string isolated = without_trailing_slashes(isolated_root.string());
  const std::string written = forward_slashes(std::string(text));
  if (!isolated.empty() && written.find(forward_slashes(isolated)) != std::string::npos) return std::nullopt;

  std::vector<std::string> spellings{root, forward_slashes(root)};
  const std::string home_folder = without_trailing_slashes(forward_slashes(std::string(home)));
  if (home_folder.size() > 1 && forward_slashes(root).starts_with(home_folder + "/")) {
    const std::string tail = forward_slashes(root).substr(home_folder.size() + 1);
    for (const char* prefix : {"~/", "$HOME/", "${HOME}/"}) spellings.push_back(prefix + tail);
  }
  const bool named = std::any_of(spellings.begin(), spellings.end(), [&](const std::string& s) {
    return text.find(s) != std::string_view::npos || written.find(s) != std::string::npos;
  });
  if (!named) return std::nullopt;
  return "BLOCKED: this code task is isolated in a git worktree. The command targets the original repo root "
         "(" +
         root + "). Use the active isolated root instead: " + isolated;
}

std::optional<RedirectedCd> redirect_stale_cd(std::string_view command, const fs::path& isolated_root) {
  const auto target = leading_cd_target(command);
  if (!target || target->find('/') == std::string::npos || isolated_root.empty()) return std::nullopt;
  // A relative folder is taken from the worktree, where the command already runs.
  const fs::path absolute = fs::path(*target).is_absolute() ? fs::path(*target) : isolated_root / *target;
  if (path_is_inside(isolated_root.lexically_normal(), absolute.lexically_normal())) return std::nullopt;

  std::vector<std::string> names;
  for (const auto& part : fs::path(*target)) {
    const std::string name = part.string();
    if (!name.empty() && name != "/" && name != "." && name != "..") names.push_back(name);
  }
  std::optional<fs::path> found;
  for (size_t first = 0; first < names.size() && !found; ++first) {
    fs::path candidate = isolated_root;
    for (size_t i = first; i < names.size(); ++i) candidate /= names[i];
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) found = candidate.lexically_normal();
  }
  if (!found) return std::nullopt;

  size_t rest_at = command.find("&&");
  if (rest_at == std::string_view::npos) rest_at = command.find(';');
  const std::string_view rest =
      rest_at == std::string_view::npos ? std::string_view() : text::trim(command.substr(rest_at));
  const std::string quoted = gitops::shell_single_quote(found->string());
  RedirectedCd out;
  out.command = rest.empty() ? "cd " + quoted : "cd " + quoted + " " + std::string(rest);
  out.note = "NOTE: bash already runs in the repository root. Your `cd " + *target +
             "` pointed OUTSIDE the repo (a different/stale copy of the tree), so it was redirected to " +
             found->string() +
             ". Use repo-relative paths (for example src/operator/tools/shell_tools.cpp) and do NOT cd to "
             "absolute paths or read files via absolute paths - read_file/edit_file and bash all share the "
             "SAME repo root.\n\n";
  return out;
}

fs::path operator_target_cache_dir(const fs::path& temp_root, const fs::path& repo_root) {
  std::string name =
      fs::path(without_trailing_slashes(forward_slashes(repo_root.string()))).filename().string();
  for (char& c : name) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!kept) c = '_';
  }
  return temp_root / "sivo-operator-target-cache" / name;
}

std::vector<std::string> generated_image_paths(std::string_view output, std::string_view home) {
  std::vector<std::string> found;
  std::string piece;
  const auto take = [&] {
    std::string_view p = text::trim(piece);
    if (p.starts_with("file://")) p.remove_prefix(7);
    const auto stripped = [](char c) { return c == ':' || c == '<' || c == '=' || c == '>' || c == '`'; };
    while (!p.empty() && stripped(p.front())) p.remove_prefix(1);
    while (!p.empty() && stripped(p.back())) p.remove_suffix(1);
    const std::string lower = text::ascii_lower(p);
    const bool image = lower.ends_with(".png") || lower.ends_with(".jpg") || lower.ends_with(".jpeg") ||
                       lower.ends_with(".webp");
    if (image && (p.find('/') != std::string_view::npos || p.starts_with("~/"))) {
      std::string path = p.starts_with("~/") ? (fs::path(home) / p.substr(2)).string() : std::string(p);
      if (std::find(found.begin(), found.end(), path) == found.end()) found.push_back(std::move(path));
    }
    piece.clear();
  };
  for (const char c : output) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '(' || c == ')' ||
        c == ',' || c == ';' || c == '[' || c == ']') {
      take();
    } else {
      piece += c;
    }
  }
  take();
  return found;
}

std::vector<std::string> split_nul_separated(std::string_view bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    if (end > start) out.push_back(text::lossy_utf8(bytes.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

}  // namespace sivo::operator_

#include "files/projects/worktrees.h"

#include <filesystem>

#include "core/text.h"

namespace sivo::files {

using nlohmann::json;

Result<std::string> validate_worktree_name(std::string_view raw) {
  const std::string name(text::trim(raw));
  if (name.empty()) return fail("name is required");
  if (name == "." || name.find("..") != std::string::npos)
    return fail("worktree name cannot contain traversal");
  if (name.size() > 80) return fail("worktree name is too long");
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.')
      return fail("worktree name may only use letters, numbers, dash, underscore, and dot");
  return name;
}

Status validate_worktree_branch(std::string_view branch) {
  bool unsafe = branch.starts_with("-") || branch.find("..") != std::string_view::npos ||
                branch.find_first_of("@\\") != std::string_view::npos;
  for (unsigned char c : branch) unsafe = unsafe || c < 0x21 || c == 0x7f;
  // C1 controls and non-breaking space as UTF-8 (C2 80..C2 A0).
  for (size_t i = 0; i + 1 < branch.size(); ++i)
    unsafe = unsafe || (static_cast<unsigned char>(branch[i]) == 0xC2 &&
                        static_cast<unsigned char>(branch[i + 1]) <= 0xA0);
  // Any other Unicode white space (collapsing leaves a name without it unchanged).
  unsafe = unsafe || text::collapse_white_space(branch) != branch;
  if (unsafe) return fail("branch name is not safe for automatic worktree creation");
  for (unsigned char c : branch)
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '/' && c != '_')
      return fail("branch name contains unsupported characters");
  return {};
}

json parse_worktree_list(std::string_view porcelain) {
  json items = json::array();
  json entry = json::object();
  auto close = [&] {
    if (!entry.empty()) items.push_back(std::move(entry));
    entry = json::object();
  };
  for (std::string_view line : text::split_lines(porcelain)) {
    if (text::trim(line).empty()) {
      close();
    } else if (line.starts_with("worktree ")) {
      const std::string path(line.substr(9));
      entry["path"] = path;
      const std::string name = std::filesystem::path(path).filename().string();
      entry["name"] = name.empty() ? path : name;
    } else if (line.starts_with("HEAD ")) {
      entry["head"] = std::string(line.substr(5));
    } else if (line.starts_with("branch ")) {
      std::string_view branch = line.substr(7);
      if (branch.starts_with("refs/heads/")) branch.remove_prefix(11);
      entry["branch"] = std::string(branch);
    } else if (line == "detached" || line == "bare" || line == "locked" || line == "prunable") {
      entry[std::string(line)] = true;
    }
  }
  close();
  return items;
}

}  // namespace sivo::files

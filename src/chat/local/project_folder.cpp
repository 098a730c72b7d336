#include "chat/local/project_folder.h"

#include <algorithm>
#include <system_error>

#include "core/confined_path.h"
#include "core/text.h"
#include "core/workspace_roots.h"

namespace sivo::chat {

namespace fs = std::filesystem;

namespace {

bool inside_a_root(const std::string& folder, const std::vector<fs::path>& roots) {
  std::error_code ec;
  const fs::path target = fs::canonical(folder, ec);
  if (ec) return false;
  for (const auto& root : roots) {
    const fs::path base = fs::canonical(root, ec);
    if (ec) continue;
    const fs::path relative = target.lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..") continue;
    const std::string rel = relative == "." ? std::string() : relative.generic_string();
    if (confine_path(base, rel).has_value()) return true;
  }
  return false;
}

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path canonical = fs::canonical(p, ec);
  return ec ? p : canonical;
}

}  // namespace

std::vector<fs::path> chat_project_roots(const std::vector<fs::path>& workspace_roots, const Env& env) {
  std::vector<fs::path> shared;
  for (const auto& root : shared_temporary_roots(env)) shared.push_back(canonical_or_self(root));
  std::vector<fs::path> kept;
  for (const auto& root : workspace_roots) {
    if (std::find(shared.begin(), shared.end(), canonical_or_self(root)) == shared.end())
      kept.push_back(root);
  }
  return kept;
}

std::optional<std::string> choose_project_folder(std::optional<std::string_view> requested,
                                                 std::optional<std::string_view> stored,
                                                 const std::vector<fs::path>& workspace_roots) {
  std::optional<std::string> own;
  if (stored && !text::trim(*stored).empty()) own = std::string(text::trim(*stored));
  if (requested && !text::trim(*requested).empty()) {
    const std::string folder(text::trim(*requested));
    if ((own && folder == *own) || inside_a_root(folder, workspace_roots)) return folder;
  }
  return own;
}

}  // namespace sivo::chat

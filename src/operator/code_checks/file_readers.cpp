#include "operator/code_checks/file_readers.h"

#include "core/confined_path.h"
#include "core/text.h"

namespace sivo::operator_::code_checks {
namespace fs = std::filesystem;

std::string file_name_lowered(std::string_view path) {
  const size_t slash = path.rfind('/');
  return text::ascii_lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool path_is_within(const fs::path& candidate, const fs::path& folder) {
  // A ".." would pass the component comparison and then leave the folder once resolved, or stay
  // unresolved when the folder is missing: it is refused before anything else.
  for (const auto& part : candidate) {
    if (part == "..") return false;
  }
  if (!path_is_inside(folder, candidate)) return false;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return true;
  fs::path existing = candidate;
  while (!fs::exists(fs::symlink_status(existing, ec))) {
    if (!existing.has_parent_path() || existing.parent_path() == existing) return false;
    existing = existing.parent_path();
  }
  const fs::path canonical = fs::canonical(existing, ec);
  if (ec) return false;
  const fs::path canonical_folder = fs::canonical(folder, ec);
  return path_is_inside(ec ? folder : canonical_folder, canonical);
}

}  // namespace sivo::operator_::code_checks

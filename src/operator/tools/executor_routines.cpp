#include "operator/tools/executor_routines.h"

#include "core/text.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

fs::path resolve_tool_path_arg(const std::optional<fs::path>& base, const std::optional<std::string>& arg) {
  fs::path folder;
  if (base) {
    folder = *base;
  } else {
    std::error_code ec;
    folder = fs::current_path(ec);
    if (ec) folder = ".";
  }
  const std::string_view trimmed = arg ? text::trim(*arg) : std::string_view();
  if (trimmed.empty() || trimmed == ".") return folder;
  const fs::path named(trimmed);
  return named.is_absolute() ? named : folder / named;
}

bool is_blender_tool(std::string_view name) { return name == "blender_setup" || name == "blender_run"; }

bool lines_match_trimmed(const std::vector<std::string_view>& file_lines, size_t start,
                         const std::vector<std::string_view>& patch_lines) {
  if (start > file_lines.size() || patch_lines.size() > file_lines.size() - start) return false;
  for (size_t j = 0; j < patch_lines.size(); ++j) {
    if (text::trim(file_lines[start + j]) != text::trim(patch_lines[j])) return false;
  }
  return true;
}

std::string first_nonempty_text(const std::optional<std::string>& first,
                                const std::optional<std::string>& second) {
  if (first) {
    if (const std::string_view t = text::trim(*first); !t.empty()) return std::string(t);
  }
  return second ? std::string(text::trim(*second)) : std::string();
}

}  // namespace sivo::operator_

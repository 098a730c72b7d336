#include "operator/entry/kernel_route.h"

#include "core/env_table.h"
#include "core/text.h"
#include "operator/kernel/protected_inputs.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

bool kernel_all_builds_enabled(const Env& env) { return env::on(env, "SIVO_KERNEL_ALL_BUILDS"); }

std::string resolve_target_path(std::string_view path, std::string_view root) {
  const fs::path given{std::string(path)};
  if (given.is_absolute() || text::trim(root).empty()) return text::lossy_utf8(path);
  return text::lossy_utf8((fs::path(std::string(root)) / given).string());
}

std::optional<fs::path> select_kernel_target_path(const std::vector<std::string>& named_outputs,
                                           std::string_view request, const fs::path& root) {
  const std::string lower = text::ascii_lower(request);
  // Unreadable metadata counts as no file.
  auto regular = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  std::vector<fs::path> candidates;
  for (const auto& name : named_outputs) {
    const fs::path p(name);
    const bool exists = regular(p) || regular(resolve_target_path(name, root.string()));
    if (!exists ||
        kernel::request_names_file_to_write(lower, text::ascii_lower(p.filename().string())))
      candidates.push_back(p);
  }
  if (candidates.empty()) return std::nullopt;
  fs::path chosen = candidates.front();
  for (const auto& c : candidates)
    if (!regular(c)) {
      chosen = c;
      break;
    }
  return fs::path(resolve_target_path(chosen.string(), root.string()));
}

}  // namespace sivo::operator_

#include "operator/entry/kernel_route.h"

#include "core/env_table.h"
#include "core/text.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

bool kernel_all_builds_enabled(const Env& env) { return env::on(env, "SIVO_KERNEL_ALL_BUILDS"); }

std::optional<fs::path> kernel_output_path(const std::vector<std::string>& named_outputs,
                                           std::string_view request, const fs::path& root) {
  const std::string lower = text::ascii_lower(request);
  auto exists = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  };
  // A file is there when it exists as written or under the root.
  auto present = [&](const fs::path& p) { return exists(p) || (!p.is_absolute() && exists(root / p)); };
  std::vector<fs::path> candidates;
  for (const auto& name : named_outputs) {
    const fs::path p(name);
    const std::string file = text::ascii_lower(p.filename().string());
    if (!present(p) || (!file.empty() && lower.find(file) != std::string::npos)) candidates.push_back(p);
  }
  if (candidates.empty()) return std::nullopt;
  fs::path chosen = candidates.front();
  for (const auto& c : candidates)
    if (!present(c)) {
      chosen = c;
      break;
    }
  return chosen.is_absolute() ? chosen : root / chosen;
}

}  // namespace sivo::operator_

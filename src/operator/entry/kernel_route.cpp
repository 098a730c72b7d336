#include "operator/entry/kernel_route.h"

#include "core/env_table.h"
#include "core/text.h"
#include "operator/kernel/protected_inputs.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

bool kernel_all_builds_enabled(const Env& env) { return env::on(env, "SIVO_KERNEL_ALL_BUILDS"); }

std::optional<fs::path> kernel_output_path(const std::vector<std::string>& named_outputs,
                                           std::string_view request, const fs::path& root) {
  const std::string lower = text::ascii_lower(request);
  auto is_file = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  // A file is there when it exists as written or under the root.
  auto present = [&](const fs::path& p) { return is_file(p) || (!p.is_absolute() && is_file(root / p)); };
  std::vector<fs::path> candidates;
  for (const auto& name : named_outputs) {
    const fs::path p(name);
    // A file that is already there is the output only when the request asks to write it, not
    // when it merely reads or mentions it.
    if (!present(p) || kernel::request_names_file_to_write(lower, text::ascii_lower(p.filename().string())))
      candidates.push_back(p);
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

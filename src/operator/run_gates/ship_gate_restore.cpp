#include "operator/run_gates/ship_gate_restore.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/confined_path.h"
#include "core/log.h"
#include "operator/tools/edit_text.h"

namespace sivo::operator_::run_gates {

bool restore_ship_gate_integrity(const std::filesystem::path& path,
                                 const std::optional<std::string>& before) {
  if (!before) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream read;
  read << in.rdbuf();
  in.close();
  const std::string now = read.str();
  const bool unparseable = check_edit_syntax_regression(path.string(), *before, now).has_value();
  const bool gutted = refuse_shrinking_rewrite(path.string(), before->size(), now.size()).has_value();
  if (!unparseable && !gutted) return false;
  // As the file tools write: a fresh file renamed over the page, never through a link planted in
  // its place that leads out of its folder (such a write is refused, and the file stays as it is).
  (void)write_confined_file(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."),
                            path.filename().string(), *before);
  log::out(
      fmt::format("[agent_kernel] SHIP-GATE integrity restore: {} was left {} vs original ({} -> {} bytes) — "
                  "reverted to the "
                  "pre-run file, shipping PARTIAL",
                  path.string(), unparseable ? "UNPARSEABLE" : "GUTTED", before->size(), now.size()));
  return true;
}

}  // namespace sivo::operator_::run_gates

#include "operator/run_gates/ship_gate_restore.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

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
  std::ofstream(path, std::ios::binary | std::ios::trunc) << *before;
  log::out(
      fmt::format("[agent_kernel] SHIP-GATE integrity restore: {} was left {} vs original ({} -> {} bytes) — "
                  "reverted to the "
                  "pre-run file, shipping PARTIAL",
                  path.string(), unparseable ? "UNPARSEABLE" : "GUTTED", before->size(), now.size()));
  return true;
}

}  // namespace sivo::operator_::run_gates

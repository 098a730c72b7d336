// Replaying an open incident's trace through the kernel's own pairing repair, and promoting the
// incidents whose replay trips that repair with exactly the recorded counts and that matter
// (severity error or critical, or recurring often enough) to self-fix tasks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "db/database.h"

namespace sivo::operator_::selffix {

struct SelfFixTask {
  std::string incident_id;
  std::string fingerprint;
  std::string task_id;  // hex SipHash-1-3 (zero keys) of "selffix:" + id + 0xFF
  std::string prompt;
};

SelfFixTask build_self_fix_task(std::string_view incident_id, std::string_view kind,
                                std::string_view fingerprint, std::string_view summary,
                                const std::optional<std::string>& trace_ref);

// The tasks promoted on this pass (the rows move from open to promoted).
std::vector<SelfFixTask> replay_incident_trace(db::Database& db, const Env& env);

}  // namespace sivo::operator_::selffix

#include "server/serve_steps.h"

namespace sivo::server {

void restart_continuity_at_server_start(AppState&) {}

void resume_persisted_continuous_mandates(AppState&) {}

bool librarian_enabled(const Env& env) {
  const auto value = env.get("SIVO_LIBRARIAN");
  if (!value) return true;
  return *value != "0" && *value != "false" && *value != "off";
}

}  // namespace sivo::server

#include "api/common/node_actions.h"

#include "db/database.h"
#include "server/auth/audit_log.h"

namespace sivo::api::common {

std::filesystem::path node_data_dir(const server::AppState& state) {
  if (state.database && state.database->path() != ":memory:")
    return std::filesystem::path(state.database->path()).parent_path();
  return {};
}

void audit_owner_action(server::AppState& state, std::string_view tool, std::string_view summary) {
  server::auth::record_route_audit_entry(state.database.get(), &state.route_audit, "owner", tool, summary,
                                         state.auth.now_seconds());
}

}  // namespace sivo::api::common

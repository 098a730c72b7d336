#include "db/stores/operator_workspace_filing.h"

#include <nlohmann/json.hpp>

#include "db/stores/workspaces.h"

namespace sivo::db {

OperatorEventSinks operator_event_sinks(Database& db, const Env& env) {
  OperatorEventSinks sinks;
  // Traces stay in the node's data folder (the database's), never in the folder it was started in.
  if (!db.is_in_memory()) sinks.trace_base = std::filesystem::path(db.path()).parent_path();
  sinks.filing = [&db, places = workspace_places(env)](const nlohmann::json& redacted_payload,
                                                       int64_t conversation_id, std::string_view session_id) {
    file_workspace_event(db, places, conversation_id, session_id, redacted_payload);
  };
  return sinks;
}

SessionFinishedHook workspace_finish_hook(Database& db, const Env& env) {
  return [&db, places = workspace_places(env)](std::string_view session_id, std::string_view status,
                                               std::string_view summary) {
    finish_workspace_run(db, places, session_id, status, summary);
  };
}

}  // namespace sivo::db

#include "server/serve_steps.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/env_table.h"
#include "core/log.h"
#include "core/text.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_sessions.h"
#include "server/app_state.h"

namespace sivo::server {
namespace {

constexpr std::string_view kRestartSummary =
    "Operator interrupted because Sivo restarted before this run finished. Retry from the last visible step.";

// Each closed session's conversation hears that its run ended.
void append_closing_events(db::Database& db, const std::vector<db::InterruptedSession>& sessions) {
  for (const auto& session : sessions) {
    if (session.conversation_id < 1) continue;
    const nlohmann::json event = {{"type", "op_run_finished"},
                                  {"finalized", true},
                                  {"session_id", session.id},
                                  {"status", "interrupted"},
                                  {"summary", kRestartSummary}};
    (void)db::save_operator_event(db, session.conversation_id, session.id, event);
  }
}

}  // namespace

void restart_continuity_at_server_start(AppState& state) {
  if (!state.database) return;
  db::Database& db = *state.database;
  const std::string device(text::trim(state.device_id));
  // A run lives inside one process: what the last one left running or queued never ends now.
  if (auto local = db::interrupt_local_running_operator_sessions(db, device, kRestartSummary))
    append_closing_events(db, *local);
  else
    log::err(fmt::format("[Operator] Failed to mark local orphaned sessions interrupted: {}",
                         local.error().message));
  if (auto own =
          db::interrupt_running_operator_sessions_for_device(db, device, kRestartSummary, std::nullopt))
    append_closing_events(db, *own);
  else
    log::err(fmt::format("[Operator] Failed to mark orphaned sessions interrupted: {}", own.error().message));
}

void resume_persisted_continuous_mandates(AppState&) {}

bool librarian_enabled(const Env& env) { return env::on(env, "SIVO_LIBRARIAN"); }

}  // namespace sivo::server

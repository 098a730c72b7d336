#include "memory/app_librarian.h"

#include "chat/state/chat_state.h"
#include "core/time.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "memory/librarian_refile.h"
#include "operator/door/run.h"
#include "server/app_state.h"

namespace sivo::memory {

LibrarianServices app_librarian_services(server::AppState& state, const RequestContext* ctx) {
  LibrarianServices s{*state.database, ctx};
  // The ledger is read again when the node's copy is 30 seconds old.
  s.measured_judge_note = [app = &state, ctx]() -> std::optional<std::string> {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            SystemClock::instance().system_now().time_since_epoch())
                            .count();
    return operator_::operator_state(*app).helper_ledger.measured_helper_note_fresh(
        *app->database, ctx, db::HelperKind::Memory, kMemoryJudgeWorkClass, now);
  };
  s.http = state.http_client.get();
  if (state.lanes) {
    s.keys = &state.lanes->api_keys;
    s.main_port = state.lanes->ports.main;
    s.admission = chat::chat_state(state).work_admission(state);
    // The judge is only our own child: the node's lane supervisor starts, keys and reaps it.
    s.ensure_judge = [lanes = state.lanes]() -> std::optional<uint16_t> {
      auto supervisor = lanes->supervisor.get();
      if (!supervisor) return std::nullopt;
      return supervisor->ensure_memory_judge_lane(lanes::memory_judge_lane_port(*supervisor->config().env));
    };
  }
  return s;
}

}  // namespace sivo::memory

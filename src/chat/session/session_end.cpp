#include "chat/session/session_end.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>

#include "chat/turn/off_io.h"
#include "core/log.h"
#include "db/settings_store.h"
#include "server/app_state.h"

namespace sivo::chat {

namespace asio = boost::asio;

void add_companion_progress(server::CompanionState& companion, uint32_t session_turns) {
  if (session_turns < 5) return;
  companion.xp += 5;
  companion.level = static_cast<uint32_t>(std::min<uint64_t>(companion.xp / 100 + 1, 100));
}

namespace {

// The on_session_end hook: only a session that ran turns in a conversation leaves a record.
void record_session_end(server::AppState& state, const RequestContext& ctx, int64_t conversation_id,
                        uint32_t turns) {
  if (state.database) {
    (void)db::upsert_setting(*state.database, &ctx, ctx.account_id, "last_session_messages",
                             std::to_string(turns));
    (void)db::upsert_setting(*state.database, &ctx, ctx.account_id, "last_session_conversation",
                             std::to_string(conversation_id));
  }
  log::out(fmt::format("[SessionHook] Session ended: conv={}, messages={}", conversation_id, turns));
}

}  // namespace

asio::awaitable<void> end_chat_session(ChatSocketSession& session, const ChatSessionServices& services) {
  server::AppState* app = session.app;
  if (!app) co_return;
  const int64_t cid = session.conversation_id;
  const uint32_t turns = session.turns;
  const RequestContext ctx = session.ctx;
  auto save_slot = services.save_session_kv_slot;
  std::function<bool()> job = [app, ctx, cid, turns, save_slot] {
    if (cid > 0 && save_slot) save_slot(*app, cid);
    if (cid > 0 && turns != 0) record_session_end(*app, ctx, cid, turns);
    app->companion.write(
        [turns](server::CompanionState& companion) { add_companion_progress(companion, turns); });
    return true;
  };
  (void)co_await off_io(app, std::move(job));
}

}  // namespace sivo::chat

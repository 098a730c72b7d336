#include "chat/turn/end_of_turn_saves.h"

#include "core/log.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "http/blocking_pool.h"

namespace sivo::chat {

void save_turn_complete_kv_slot(server::AppState& state, std::shared_ptr<lanes::KvSlotPersistence> kv,
                                int64_t conversation_id, uint32_t slot_count, uint16_t lane_port,
                                std::string reason) {
  if (!kv) return;
  auto save = [kv = std::move(kv), conversation_id, slot_count, lane_port, reason = std::move(reason)] {
    (void)kv->save_conversation_kv_slot(reason, conversation_id, slot_count, lane_port);
  };
  // Detached from the turn: the client has its answer and need not wait for the snapshot.
  if (http::BlockingPool* pool = state.blocking_pool.load())
    pool->submit(std::move(save));
  else
    save();
}

void clear_guessed_location_hint(ChatTurnState& turns, db::Database& db) {
  if (turns.location_hint_cleared.exchange(true)) return;
  auto hint = db::get_setting(db, nullptr, kOwnerAccountId, "last_location_hint");
  if (!hint || text::trim(*hint).empty()) return;
  log::out("[Location] clearing remembered hint " + text::quoted_escaped(*hint) + " - it was guesswork");
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "last_location_hint", "");
}

}  // namespace sivo::chat

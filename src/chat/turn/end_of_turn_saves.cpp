#include "chat/turn/end_of_turn_saves.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/chat_turn_rows.h"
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

bool store_turn_exchange(db::Database& db, int64_t conversation_id, std::optional<std::string_view> user_text,
                         std::string_view reply, std::string_view log_tag,
                         std::optional<int64_t> question_id) {
  if (user_text) {
    if (auto saved = save_user_message_once(db, conversation_id, *user_text); !saved)
      log::out(fmt::format("{} could not save the user message: {}", log_tag, saved.error().message));
    else
      question_id = *saved;
  }
  auto saved = insert_assistant_message(db, conversation_id, reply, question_id);
  if (!saved) log::out(fmt::format("{} could not save the reply: {}", log_tag, saved.error().message));
  return saved.has_value();
}

}  // namespace sivo::chat

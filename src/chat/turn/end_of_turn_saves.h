// What runs after a chat turn, beside its answer: the detached save of the conversation's prompt
// cache (KV slot) on the chat lane, so that the next turn of the conversation can restore it; and
// the once-per-process clean-up of a remembered location hint that was only ever a guess.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/state/chat_turn_state.h"
#include "db/database.h"
#include "lanes/kv_slot_persistence.h"
#include "server/app_state.h"

namespace sivo::chat {

// Saves the conversation's slot with the reason "turn_complete" as detached blocking work (on the
// state's blocking pool; inline where the state has none). The outcome is only logged by the save.
void save_turn_complete_kv_slot(server::AppState& state, std::shared_ptr<lanes::KvSlotPersistence> kv,
                                int64_t conversation_id, uint32_t slot_count, uint16_t lane_port,
                                std::string reason = "turn_complete");

// On the first run in the process: a non-blank last_location_hint (user 1) is logged and emptied.
// Later runs do nothing. Blocking.
void clear_guessed_location_hint(ChatTurnState& turns, db::Database& db);

// The exchange stored in the conversation: the user's message (once, when `user_text` is given)
// and the reply, which stands right after the message it answers (that stored row, else
// `question_id`, the turn's message stored before) even when later questions were stored first.
// A failed write is logged under the transport's tag ("[chat]", "[Stream]"); true when the reply
// was stored. Blocking.
bool store_turn_exchange(db::Database& db, int64_t conversation_id, std::optional<std::string_view> user_text,
                         std::string_view reply, std::string_view log_tag,
                         std::optional<int64_t> question_id = std::nullopt);

}  // namespace sivo::chat

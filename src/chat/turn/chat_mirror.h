// The mirror channel: a conversation's chat events copied to the other windows and devices of the
// same account that show the same conversation. Frames go out on the application event channel
// (every chat WebSocket session subscribes to it); each carries the conversation, the sending
// session's origin number and the account, and a receiving session keeps only frames of its own
// account and conversation that another session sent. Also the fixed error frames a chat session
// sends: a revoked device sign-in and a database that runs in memory.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/request_context.h"
#include "server/app_state.h"
#include "server/database_status.h"
#include "server/auth/token_checks.h"

namespace sivo::chat {

// Publishes {"type":"mirror","cid","origin","account_id","event"} on the application event channel,
// unless the conversation id is below 1 or fewer than 2 receivers listen (the only one would be the
// sender itself). A publish that finds no receiver is ignored.
void mirror_chat_event(server::AppState& state, const RequestContext& ctx, int64_t conversation_id,
                       uint64_t origin, nlohmann::json event);
// Mirrors {"type":"done","content": reply,"_plain":true}: a whole reply delivered in one piece.
void mirror_done_event(server::AppState& state, const RequestContext& ctx, int64_t conversation_id,
                       uint64_t origin, std::string_view reply_text);

// What a chat session knows of itself when it reads the channel.
struct MirrorSessionView {
  int64_t account_id = kOwnerAccountId;
  int64_t conversation_id = 0;  // the conversation the session shows now
  uint64_t origin = 0;          // the session's own origin number
};

// The text a session sends its client for one event read from the channel, or nothing to drop it.
// Events other than mirror frames pass unchanged. A mirror frame is dropped when its account, its
// conversation (below 1 or not the session's) or its origin (the session's own) rule it out, or
// when it has no event; otherwise its event is sent, an object marked with "_mirror": true.
std::optional<std::string> mirror_text_for_session(const nlohmann::json& received,
                                                   const MirrorSessionView& session);

// The grant-revoked frame both sockets send (server/auth).
using server::auth::build_grant_revoked_frame;
// {"type":"error","code":"database_ephemeral","content":"database_ephemeral","reason": reason}; the
// record itself is server::read_database_ephemeral_state().
nlohmann::json build_database_ephemeral_frame(const server::DatabaseEphemeralState& state);

}  // namespace sivo::chat

#include "chat/turn/chat_mirror.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace sivo::chat {

using nlohmann::json;

void mirror_chat_event(server::AppState& state, const RequestContext& ctx, int64_t conversation_id,
                       uint64_t origin, json event) {
  if (conversation_id < 1 || state.app_events.receiver_count() < 2) return;
  json frame = json::object();
  frame["type"] = "mirror";
  frame["cid"] = conversation_id;
  frame["origin"] = origin;
  frame["account_id"] = current_account_id(&ctx);
  frame["event"] = std::move(event);
  (void)state.app_events.send(std::move(frame));
}

void mirror_done_event(server::AppState& state, const RequestContext& ctx, int64_t conversation_id,
                       uint64_t origin, std::string_view reply_text) {
  mirror_chat_event(state, ctx, conversation_id, origin,
                    json{{"type", "done"}, {"content", reply_text}, {"_plain", true}});
}

namespace {

int64_t signed_or_zero(const json& frame, const char* key) {
  auto it = frame.find(key);
  if (it == frame.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

uint64_t unsigned_or_zero(const json& frame, const char* key) {
  auto it = frame.find(key);
  if (it == frame.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const int64_t v = it->get<int64_t>();
  return v > 0 ? static_cast<uint64_t>(v) : 0;
}

}  // namespace

std::optional<std::string> mirror_text_for_session(const json& received, const MirrorSessionView& session) {
  const bool is_mirror = received.is_object() && received.value("type", json()) == "mirror";
  if (!is_mirror) {
    // An event that names its account (a proactive message, say) reaches only that account's pages.
    if (received.is_object()) {
      auto owner = received.find("account_id");
      if (owner != received.end() && owner->is_number_integer() &&
          owner->get<int64_t>() != session.account_id)
        return std::nullopt;
    }
    return dump_json(received);
  }
  // A frame of another account never reaches this session, whatever conversation it names. A
  // frame without an account (not ours) counts as the owner's.
  auto account = received.find("account_id");
  const int64_t frame_account =
      account != received.end() && account->is_number_integer() ? account->get<int64_t>() : kOwnerAccountId;
  if (frame_account != session.account_id) return std::nullopt;
  const int64_t cid = signed_or_zero(received, "cid");
  if (cid < 1 || cid != session.conversation_id) return std::nullopt;
  if (unsigned_or_zero(received, "origin") == session.origin) return std::nullopt;
  auto event = received.find("event");
  if (event == received.end()) return std::nullopt;
  json copy = *event;
  if (copy.is_object()) copy["_mirror"] = true;
  return dump_json(copy);
}

json build_database_ephemeral_frame(const server::DatabaseEphemeralState& state) {
  return json{{"type", "error"},
              {"code", "database_ephemeral"},
              {"content", "database_ephemeral"},
              {"reason", state.reason}};
}

}  // namespace sivo::chat

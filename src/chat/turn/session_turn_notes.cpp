#include "chat/turn/session_turn_notes.h"

#include <functional>

#include "chat/state/chat_state.h"
#include "chat/turn/off_io.h"
#include "chat/turn/turn_notes.h"
#include "server/app_state.h"

namespace sivo::chat {

namespace asio = boost::asio;

asio::awaitable<context::MessageList> add_session_turn_notes(ChatSocketSession& session,
                                                             const ChatTurnStart& turn,
                                                             const MessageSignals& signals,
                                                             context::MessageList messages) {
  TurnNoteFacts facts;
  std::optional<std::string> telemetry;
  server::AppState* app = session.app;
  if (app != nullptr && app->database) {
    const RequestContext ctx = session.ctx;
    const int64_t cid = turn.conversation_id;
    const nlohmann::json stored = turn.standing_directives;
    const bool wants_telemetry = signals.asks_about_this_machine == SignalAnswer::yes;
    std::function<TurnNoteFacts()> gather = [app, ctx, cid, &signals, stored, wants_telemetry, &telemetry] {
      if (wants_telemetry) telemetry = gather_machine_telemetry();
      return gather_turn_note_facts(*app->database, ctx, cid, signals, stored, *app->auth.clock);
    };
    facts = co_await off_io(app, std::move(gather));
  }
  TurnNoteInputs in;
  in.message = turn.message_text;
  in.signals = &signals;
  in.live_telemetry = std::move(telemetry);
  in.speaker_name = std::move(facts.speaker_name);
  in.account_holder_name = std::move(facts.account_holder_name);
  in.rating_preferences = std::move(facts.rating_preferences);
  // The session's system prompt is always the full variant: the compact rule lines stay out.
  in.compact_prompt = false;
  in.voice_turn = turn.is_voice_audio;
  in.settled_specifics = std::move(facts.settled_specifics);
  in.standing_rules = std::move(facts.standing_rules);
  const TurnNotes notes = build_turn_notes(in);
  std::atomic<uint64_t> unowned{0};
  std::atomic<uint64_t>& injected = app != nullptr ? chat_state(*app).caches.injected_chars : unowned;
  co_return add_turn_notes(messages, notes, injected);
}

}  // namespace sivo::chat

#include "chat/turn/session_context_fit.h"

#include <fmt/format.h>

#include <functional>

#include "chat/context/turn_history_cut.h"
#include "chat/prompt/chat_persona.h"
#include "chat/state/chat_state.h"
#include "chat/turn/off_io.h"
#include "context/token_estimate.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "db/settings_store.h"
#include "server/app_state.h"

namespace sivo::chat {

namespace asio = boost::asio;

asio::awaitable<SessionFit> fit_session_turn(ChatSocketSession& session, const SessionFitInputs& in,
                                             context::MessageList& messages) {
  SessionFit fit;
  const HistoryCutOutcome cut = cut_turn_history(in.model, messages, in.window);

  static const MessageSignals kNoSignals;
  const MessageSignals& s = in.signals != nullptr ? *in.signals : kNoSignals;
  LightContextTurns* light_turns =
      session.app != nullptr ? &chat_state(*session.app).caches.light_context : nullptr;
  LightContextInputs light;
  light.history_messages = in.history_messages;
  light.routed_direct = in.routed_direct;
  light.deep_think = in.deep_think;
  light.has_research_context = in.has_research_context;
  light.interactive = in.interactive;
  light.message = in.message;
  light.asks_about_own_past = s.asks_about_own_past;
  light.corrects_earlier_statement = s.corrects_earlier_statement;
  light.guarded = in.guarded;
  light.may_be_light =
      light_turns == nullptr || in.conversation_id < 1 || light_turns->may_be_light(in.conversation_id);
  const bool is_light = light_context_fits(light);
  if (light_turns != nullptr && in.conversation_id >= 1) light_turns->record(in.conversation_id, is_light);

  if (is_light) {
    std::string name = "User";
    server::AppState* app = session.app;
    if (app != nullptr && app->database) {
      const RequestContext ctx = session.ctx;
      std::function<std::optional<std::string>()> read = [app, ctx] {
        return db::get_setting(*app->database, &ctx, ctx.account_id, "username");
      };
      const std::optional<std::string> stored = co_await off_io(app, std::move(read));
      if (stored && !text::is_blank(*stored)) name = std::string(text::trim(*stored));
    }
    std::string light_prompt = build_chat_persona(name);
    context::MessageList light_list = light_message_list(light_prompt, messages);
    // The light list is sent only when it really is lighter than the full one.
    if (context::estimate_prompt_tokens(in.model, light_list) <
        context::estimate_prompt_tokens(in.model, messages)) {
      fit.light_system_prompt = std::move(light_prompt);
      messages = std::move(light_list);
    }
  } else if (cut.cut()) {
    log::out(fmt::format("[ContextFit] trimmed oversized request to prompt_tokens={} effective_context={}",
                         cut.used_after, cut.window));
  }
  // The fit is tested against the window the model really has (a turn without a known window is
  // left to the lane's own answer).
  if (in.window > 0) fit.refusal = refuse_unfit_request(in.model, messages, in.window, in.reply_limit);
  co_return fit;
}

}  // namespace sivo::chat

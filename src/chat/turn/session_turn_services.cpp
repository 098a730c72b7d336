#include "chat/turn/session_turn_services.h"

#include <nlohmann/json.hpp>

#include "chat/context/active_model.h"
#include "chat/reply/answer_guards.h"
#include "chat/context/history_cap.h"
#include "chat/learn/personal_facts.h"
#include "chat/prompt/prompt_sources.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "chat/turn/lane_waits.h"
#include "chat/turn/message_rows.h"
#include "chat/turn/off_io.h"
#include "chat/turn/turn_memory.h"
#include "chat/turn/turn_window.h"
#include "db/settings_store.h"
#include "server/app_state.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;

}  // namespace

SessionTurnServices default_session_turn_services(server::AppState& state) {
  SessionTurnServices s;
  server::AppState* app = &state;
  s.admission = default_session_admission_services(state.lanes);
  s.admission.learn_user_facts_from_message = [app](const RequestContext& ctx, const std::string& message) {
    if (!app->database) return;
    const db::MemoryAccess memory{*app->database, &ctx};
    learn_user_facts_from_message(memory, message);
    (void)learn_personal_facts(memory, chat_state(*app).caches.user_profile_lock, node_data_folder(*app), MessageSignals{}, message);
  };
  s.lane = default_local_lane_services(state);
  s.finishing.db = state.database.get();
  s.finishing.fallback_model = [app]() -> asio::awaitable<std::string> {
    std::function<std::string()> job = [app] {
      return app->database ? fallback_chat_model(*app->database) : std::string(kFallbackChatModel);
    };
    co_return co_await off_io(app, std::move(job));
  };
  s.finishing.check_answer_quality = [](const std::string& user_text, const std::vector<nlohmann::json>& messages,
                                        const std::string& answer) -> std::optional<std::string> {
    const std::optional<std::string_view> verdict = answer_quality_verdict(user_text, nlohmann::json(messages), answer);
    if (!verdict) return std::nullopt;
    return std::string(*verdict);
  };
  s.finishing.off_io = [app](std::function<void()> job) -> asio::awaitable<void> {
    co_await off_io(app, std::move(job));
  };
  s.active_model = [app]() -> asio::awaitable<std::string> {
    asio::awaitable<std::string> resolve = resolve_active_model(*app);
    std::string model = co_await std::move(resolve);
    co_return model;
  };
  // The window stage both transports share, asked with this turn's model.
  const uint16_t lane_port = s.lane.main_lane_port;
  s.resolve_window = [app, lane_port](std::string model,
                                      uint32_t prompt) -> asio::awaitable<lanes::ContextWindowResolution> {
    asio::awaitable<lanes::ContextWindowResolution> resolve =
        await_turn_window(*app, std::move(model), prompt, lane_port, RequestContext{});
    lanes::ContextWindowResolution window = co_await std::move(resolve);
    co_return window;
  };
  s.thinking_setting = [app](const RequestContext& ctx) -> std::optional<std::string> {
    if (!app->database) return std::nullopt;
    return db::get_setting(*app->database, &ctx, kOwnerAccountId, "thinking_enabled");
  };
  s.cap_history = [app](int64_t conversation_id, std::string model,
                        std::vector<nlohmann::json>& messages) -> asio::awaitable<void> {
    lanes::BackendWindowProbes* probes = &chat_lane_slots(*app)->window_probes;
    co_await apply_stable_history_cap(*app, conversation_id, std::move(model), messages, probes);
  };
  s.chat_slots = [app] { return plan_chat_slots(*app); };
  return s;
}

}  // namespace sivo::chat

#include "chat/session/control_frames.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "chat/turn/off_io.h"
#include "core/log.h"
#include "db/settings_store.h"
#include "db/stores/conversations.h"
#include "server/app_state.h"

namespace sivo::chat {

namespace asio = boost::asio;
using nlohmann::json;

json autonomy_notification_event(uint8_t level) {
  json event = json::object();
  event["type"] = "autonomy_notification";
  event["priority"] = "info";
  event["category"] = "Autonomy";
  event["message"] = "Autonomy level set to " + std::to_string(level);
  return event;
}

json cancelling_operator_event() {
  json event = json::object();
  event["type"] = "op_thinking";
  event["label"] = "Cancelling Operator...";
  return event;
}

std::vector<json> prewarm_messages(const ChatSocketSession& session, int64_t target) {
  if (target > 0 && session.kv_conversation == target) return session.running_messages;
  json system = json::object();
  system["role"] = "system";
  system["content"] = session.system_prompt;
  return {std::move(system)};
}

namespace {

json single_type_event(const char* type) {
  json event = json::object();
  event["type"] = type;
  return event;
}

asio::awaitable<void> store_autonomy_level(ChatSocketSession& session, uint8_t level) {
  if (!session.app || !session.app->database) co_return;
  server::AppState* app = session.app;
  const RequestContext ctx = session.ctx;
  std::function<bool()> store = [app, ctx, level] {
    return db::upsert_setting(*app->database, &ctx, ctx.account_id, "autonomy_level", std::to_string(level))
        .has_value();
  };
  (void)co_await off_io(app, std::move(store));
}

asio::awaitable<void> cancel_operator(ChatSocketSession& session, const ChatSessionServices& services,
                                      int64_t cid) {
  const json label = cancelling_operator_event();
  co_await send_session_event(session, label);
  if (!services.cancel_operator_job || !session.app) co_return;
  server::AppState* app = session.app;
  const RequestContext ctx = session.ctx;
  auto cancel = services.cancel_operator_job;
  std::function<std::optional<json>()> job = [cancel, app, ctx, cid] { return cancel(*app, ctx, cid); };
  const std::optional<json> finished = co_await off_io(app, std::move(job));
  if (finished) co_await send_session_event(session, *finished);
}

}  // namespace

asio::awaitable<void> handle_control_frame(ChatSocketSession& session, const ChatSessionServices& services,
                                           const WsIn& frame) {
  const std::string type = frame.type.value_or(std::string());
  if (type == "warmup") co_return;
  if (type == "view") {
    session.viewed_conversation_id = co_await viewable_conversation(session, frame.cid.value_or(0));
    co_return;
  }
  if (type == "prewarm") {
    if (!services.prewarm_chat_lane || !session.app) co_return;
    const int64_t target =
        session.viewed_conversation_id > 0 ? session.viewed_conversation_id : session.conversation_id;
    // The prefill runs beside the session, which goes on at once.
    auto prewarm = services.prewarm_chat_lane;
    server::AppState* app = session.app;
    auto task = [prewarm, app, target, messages = prewarm_messages(session, target)]() -> asio::awaitable<void> {
      try {
        asio::awaitable<void> run = prewarm(messages, *app, target);
        co_await std::move(run);
      } catch (const std::exception& e) {
        log::err(std::string("[Prewarm] the prefill failed: ") + e.what());
      }
    };
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, std::move(task), asio::detached);
    co_return;
  }
  if (type == "set_autonomy") {
    if (!frame.level) co_return;
    co_await store_autonomy_level(session, *frame.level);
    const json notice = autonomy_notification_event(*frame.level);
    co_await send_session_event(session, notice);
    co_return;
  }
  if (type == "op_cancel") {
    co_await cancel_operator(session, services, frame.cid.value_or(0));
    co_return;
  }
  if (type == "voice_end") {
    const json ended = single_type_event("voice_ended");
    co_await send_session_event(session, ended);
    co_return;
  }
  if (type == "voice_interrupt") {
    const json ready = single_type_event("voice_ready");
    co_await send_session_event(session, ready);
  }
}

}  // namespace sivo::chat

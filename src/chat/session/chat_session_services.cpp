#include "chat/session/chat_session_services.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat/prompt/chat_system_prompt.h"
#include "chat/prompt/prompt_composition_log.h"
#include "chat/prompt/prompt_sources.h"
#include "chat/prompt/prompt_switches.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "chat/turn/chat_lane_prewarm.h"
#include "chat/turn/session_chat_turn.h"
#include "core/log.h"
#include "db/memory/memory_search.h"
#include "lanes/lane_runtime_state.h"
#include "operator/door/jobs.h"
#include "server/app_state.h"
#include "server/auth/token_checks.h"

namespace sivo::chat {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> wait_on_steady_timer(std::chrono::seconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

asio::awaitable<std::string> build_session_prompt(server::AppState& state, const RequestContext& ctx) {
  // Every argument is a named value and the awaitable is held before it is awaited: g++ 12 may
  // destroy a temporary of a co_await expression twice.
  const RequestContext context = ctx;
  ChatPromptSeams seams = production_chat_prompt_seams(state);
  ChatPromptOptions options;
  asio::awaitable<ChatPromptPieces> build =
      build_chat_system_prompt(state, *state.http_client, &context, std::move(seams), std::move(options));
  ChatPromptPieces pieces = co_await std::move(build);
  const bool tool_loop = chat_tool_loop_enabled();
  for (const std::string& line : prompt_composition_lines(pieces, tool_loop)) log::out(line);
  // The pieces are listed once per node: the first session prints them.
  if (!chat_state(state).caches.prompt_pieces_listed.exchange(true))
    log::out(prompt_pieces_line(pieces, tool_loop));
  co_return std::move(pieces.block);
}

void save_kv_slot_at_session_end(server::AppState& state, int64_t conversation_id) {
  auto slots = chat_lane_slots(state);
  if (!slots->kv) return;
  const uint32_t count = plan_chat_slots(state);
  slots->kv->save_conversation_kv_slot("session_end", conversation_id, count, state.lanes->ports.main);
}

}  // namespace

bool access_token_still_valid(server::AppState& state, const std::string& token) {
  if (!state.database) return false;
  return server::auth::verify_token_claims(*state.database, state.jwt_secret, token, state.auth.now_seconds())
      .has_value();
}

std::shared_ptr<const ChatSessionServices> default_chat_session_services() {
  auto services = std::make_shared<ChatSessionServices>();
  services->run_turn = [](ChatSocketSession& session, WsIn frame) {
    return run_session_chat_turn(session, std::move(frame));
  };
  // A spoken turn is the same turn: admission transcribes the clip first.
  services->run_voice_turn = [](ChatSocketSession& session, WsIn frame) {
    return run_session_chat_turn(session, std::move(frame));
  };
  services->build_system_prompt = build_session_prompt;
  services->idle_wait = wait_on_steady_timer;
  services->access_token_still_valid = access_token_still_valid;
  services->save_session_kv_slot = save_kv_slot_at_session_end;
  services->prewarm_chat_lane = [](std::vector<nlohmann::json> messages, server::AppState& state,
                                   int64_t conversation_id) {
    return run_chat_prewarm(conversation_id, std::move(messages), chat_prewarm_reach(state));
  };
  // The socket's stop control ends the account's live operator run: the run of the conversation
  // when one is named, else whichever run of the account holds the live record.
  services->cancel_operator_job = [](server::AppState& state, const RequestContext& ctx,
                                     int64_t conversation_id) -> std::optional<nlohmann::json> {
    const bool named = conversation_id >= 1;
    const bool of_conversation =
        operator_::operator_jobs(state).live.read([&](const std::optional<operator_::OperatorRecord>& slot) {
          return !named || (slot && slot->conversation_id == conversation_id);
        });
    if (!of_conversation) return std::nullopt;
    return operator_::cancel_operator_job(state, ctx.account_id, std::nullopt, conversation_id, true);
  };
  services->count_ranked_memories = [](server::AppState& state, const RequestContext& ctx,
                                       std::string_view query) -> std::optional<size_t> {
    if (!state.database) return std::nullopt;
    auto hits = db::search_memories_ranked(
        db::MemoryAccess{.db = *state.database, .ctx = &ctx, .clock = state.auth.clock}, query);
    if (!hits) return std::nullopt;
    return hits->size();
  };
  return services;
}

}  // namespace sivo::chat

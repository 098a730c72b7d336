#include "api/chat/chat_route_services.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/chat/python_compile_check.h"
#include "chat/commands/slash_commands.h"
#include "chat/context/active_model.h"
#include "chat/context/request_shaping.h"
#include "chat/decide/intent_routing.h"
#include "chat/local/chat_completion.h"
#include "chat/local/local_answer.h"
#include "chat/reply/directive_injection.h"
#include "chat/state/chat_state.h"
#include "chat/state/chat_time_limits.h"
#include "chat/turn/chat_lane_completion.h"
#include "chat/turn/chat_lane_wait.h"
#include "chat/turn/lane_waits.h"
#include "core/pause_for.h"
#include "core/text.h"
#include "core/time.h"
#include "db/stores/chat_turn_rows.h"
#include "http/blocking_pool.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "server/app_state.h"

namespace sivo::api::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The health probe of the main lane blocks: it runs on the blocking pool and the caller goes on.
void ensure_lane_in_background(server::AppState& state, std::string_view reason) {
  std::shared_ptr<lanes::LaneSupervisor> supervisor = state.lanes->supervisor.get();
  if (!supervisor) return;
  auto job = [supervisor, reason = std::string(reason)] { supervisor->ensure_chat_lane_running(reason); };
  if (http::BlockingPool* pool = state.blocking_pool.load())
    pool->submit(std::move(job));
  else
    job();
}

context::MessageList message_list(const json& messages) {
  context::MessageList list;
  if (messages.is_array()) list.assign(messages.begin(), messages.end());
  return list;
}

json message_array(const context::MessageList& list) { return json(list); }

asio::awaitable<Result<ChatReply>> complete_with_chat_pipeline(server::AppState& state,
                                                               const RequestContext& context,
                                                               const CompletionRequest& request) {
  sivo::chat::ChatCompletionRequest completion;
  completion.queued_at_ms = static_cast<uint64_t>(request.started_ms);
  completion.model = request.model;
  completion.messages = request.messages;
  if (request.body.is_object()) completion.request = request.body;
  completion.context = context;
  // The stale-request test reads the node's turn state; the backends are the state's own.
  const std::shared_ptr<sivo::chat::ChatTurnState> turns = sivo::chat::chat_state(state).turns;
  const sivo::chat::CompletionSteps steps = sivo::chat::completion_steps_for(state, turns.get());
  sivo::chat::CompletionBackends backends = sivo::chat::completion_backends_for(state);
  // The caller waits on this answer: a chat lane that is down or still loading its model is
  // waited for as a chat turn waits for it, instead of failing after three refused connections.
  // Only the node's lane supervisor brings a lane back; without one there is nothing to wait for.
  if (state.lanes->supervisor.get())
    backends.main_lane_serving = [&state, cancel = context.cancel](uint16_t port) {
      return sivo::chat::wait_for_chat_lane(state, port,
                                            std::chrono::seconds(sivo::chat::lane_reload_wait_secs()),
                                            [cancel] { return cancel && cancel->is_cancelled(); });
    };
  auto pending = sivo::chat::complete_chat_without_streaming(state, std::move(completion), steps, backends);
  Result<sivo::chat::ChatCompletion> done = co_await std::move(pending);
  if (!done) co_return std::unexpected(done.error());
  co_return ChatReply{std::move(done->answer), std::move(done->model_label), done->usage};
}

asio::awaitable<Result<std::string>> answer_on_lane(server::AppState& state, const LocalLlamaCall& call) {
  sivo::chat::DirectRequest direct;
  direct.url = sivo::chat::loopback_url(call.port) +
               std::string(lanes::engine_chat_path(lanes::EngineDialect::openai));
  direct.port = call.port;
  direct.body = call.body;
  direct.attempts = call.attempts;
  direct.timeout = call.time_limit;
  // A client of the completions route waits on it: its turn on the main lane is waited for as a
  // chat turn's is.
  direct.turn_wait = sivo::chat::TurnWait::like_chat_turn;
  auto pending = answer_through_main_lane_gate(state, std::move(direct));
  Result<std::string> answer = co_await std::move(pending);
  co_return answer;
}

// The turn counts as in flight while this lives; it keeps the registry it was counted in.
struct InflightHold {
  std::shared_ptr<sivo::chat::ChatTurnState> turns;
  sivo::chat::InflightTurnGuard guard;
};

}  // namespace

std::shared_ptr<const ChatRouteServices> default_chat_route_services() {
  auto s = std::make_shared<ChatRouteServices>();
  s->complete_chat_without_streaming = complete_with_chat_pipeline;
  s->run_chat_slash_command = [](server::AppState& state, const RequestContext& context,
                                 const std::string& text) -> asio::awaitable<std::optional<std::string>> {
    asio::awaitable<std::optional<std::string>> run = sivo::chat::run_chat_slash_command(
        state, context, text,
        sivo::chat::node_slash_command_services(state, context.account_id, sivo::chat::node_fact_writer(state)));
    std::optional<std::string> reply = co_await std::move(run);
    co_return reply;
  };
  s->resolve_active_model = [](server::AppState& state) -> asio::awaitable<std::string> {
    auto pending = sivo::chat::resolve_active_model(state);
    std::string model = co_await std::move(pending);
    co_return model;
  };
  s->ensure_chat_lane_running = ensure_lane_in_background;
  s->note_frontdesk_turn = [](server::AppState& state) {
    sivo::chat::chat_state(state).turns->inflight.note_frontdesk_turn();
  };
  s->register_inflight_chat_turn = [](server::AppState& state) -> std::shared_ptr<void> {
    std::shared_ptr<sivo::chat::ChatTurnState> turns = sivo::chat::chat_state(state).turns;
    sivo::chat::InflightTurnGuard guard = turns->inflight.register_inflight_chat_turn();
    return std::make_shared<InflightHold>(InflightHold{std::move(turns), std::move(guard)});
  };
  s->admit_chat_turn = [](db::Database& db, const RequestContext& context, int64_t conversation_id,
                          std::string_view client_message_id, std::string_view content,
                          std::optional<std::string_view> attachments) -> Result<AdmittedTurn> {
    Result<db::ChatTurnAdmission> admitted =
        db::admit_chat_turn(db, context, conversation_id, client_message_id, content, attachments);
    if (!admitted) return std::unexpected(admitted.error());
    return AdmittedTurn{admitted->turn_id, admitted->user_message_id, admitted->conversation_id,
                        admitted->duplicate};
  };
  s->answer_with_local_llama = answer_on_lane;
  s->classify_message_intent = [](server::AppState& state, const json& body) -> asio::awaitable<json> {
    auto classify = sivo::chat::classify_message_intent(state, body);
    json record = co_await std::move(classify);
    co_return record;
  };
  s->inject_into_last_user_message = [](server::AppState& state, const json& messages,
                                        std::string_view directive) {
    return message_array(sivo::chat::inject_into_last_user_message(
        message_list(messages), directive, sivo::chat::chat_state(state).caches.injected_chars));
  };
  s->recall_memory = [](server::AppState& state, const RequestContext& context, json& messages,
                        const std::string& user_text) -> asio::awaitable<void> {
    const sivo::chat::CompletionSteps steps = sivo::chat::completion_steps_for(state);
    asio::awaitable<void> recalling = steps.recall_memory(messages, user_text, context);
    co_await std::move(recalling);
  };
  s->add_coding_agent_quality_guard = [](server::AppState& state, const json& messages) {
    return message_array(sivo::chat::add_coding_agent_quality_guard(
        message_list(messages), sivo::chat::chat_state(state).caches.injected_chars));
  };
  s->python_compile_error = [](std::string_view source) { return python_compile_error(source); };
  s->chat_reply_budget = [] { return std::chrono::seconds(sivo::chat::read_chat_reply_budget_secs()); };
  s->sleep_for = pause_for;
  return s;
}

int64_t unix_now_ms() { return unix_millis(SystemClock::instance().system_now()); }

asio::awaitable<Result<std::string>> answer_through_main_lane_gate(server::AppState& state,
                                                                   sivo::chat::DirectRequest direct) {
  const sivo::chat::LocalReach reach{.http = *state.http_client,
                                     .api_keys = &state.lanes->api_keys,
                                     .gated = {&state.lanes->turn_gates, state.lanes->ports.main}};
  auto pending = sivo::chat::answer_with_local_llama(reach, std::move(direct));
  Result<std::string> answer = co_await std::move(pending);
  co_return answer;
}

}  // namespace sivo::api::chat

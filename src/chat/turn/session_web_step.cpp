#include "chat/turn/session_web_step.h"

#include <fmt/format.h>

#include "chat/context/request_shaping.h"
#include "chat/decide/decision_call.h"
#include "chat/decide/intent_routing.h"
#include "chat/decide/node_semantic_read.h"
#include "chat/prompt/date_paragraphs.h"
#include "chat/reply/directive_injection.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "chat/turn/local_lane_services.h"
#include "chat/turn/off_io.h"
#include "chat/turn/signals_slot.h"
#include "chat/turn/turn_memory.h"
#include "chat/web/clock_reading.h"
#include "chat/web/weather_lookup.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "db/memory/memory_turn_recall.h"
#include "db/memory/query_embeddings.h"
#include "db/settings_store.h"
#include "http/blocking_pool.h"
#include "server/app_state.h"
#include "server/outbound_fetch.h"

namespace sivo::chat {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kHintTail = " Do not mention or quote this note; just adjust your approach.";

std::optional<std::string> usable_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return text::utf8_prefix_chars(trimmed, 500);
}

// The clock note joins the text of the turn's own (last) user message.
void append_to_last_user_message(std::vector<json>& messages, std::string_view note) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user") continue;
    auto content = it->find("content");
    if (content != it->end() && content->is_string()) *content = content->get<std::string>() + std::string(note);
    return;
  }
}

}  // namespace

void compute_turn_question_embeddings(server::AppState& state, const RequestContext& ctx, std::string_view message) {
  std::shared_ptr<db::Database> database = state.database;
  if (!database || text::is_blank(message)) return;
  const Clock* clock = state.auth.clock;
  const auto started = clock->steady_now();
  const size_t texts =
      db::prepare_turn_query_embeddings(db::MemoryAccess{.db = *database, .ctx = &ctx, .clock = clock}, message);
  if (texts == 0) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now() - started);
  log::out(fmt::format("[Recall] question embeddings computed early: texts={} elapsed_ms={}", texts,
                       elapsed.count()));
}

void start_turn_question_embeddings(server::AppState& state, const RequestContext& ctx, std::string message) {
  if (!state.database || text::is_blank(message)) return;
  server::AppState* app = &state;
  auto job = [app, ctx, message = std::move(message)] { compute_turn_question_embeddings(*app, ctx, message); };
  if (http::BlockingPool* pool = state.blocking_pool.load())
    pool->submit(std::move(job));
  else
    job();
}

RecallSupportServices node_recall_support_services(server::AppState& state, const RequestContext& ctx,
                                                   int64_t conversation_id, uint16_t lane_port) {
  server::AppState* app = &state;
  RecallSupportServices services;
  services.recall = [app, ctx, conversation_id](std::string query,
                                                bool personal) -> asio::awaitable<std::optional<json>> {
    std::function<std::optional<json>()> job = [app, ctx, conversation_id, query, personal] {
      return db::recall_memory_for_turn(
          db::MemoryAccess{.db = *app->database, .ctx = &ctx, .clock = app->auth.clock}, conversation_id > 0,
          conversation_id, query, personal);
    };
    co_return co_await off_io(app, std::move(job));
  };
  services.read = [app](SemanticReadRequest request) { return run_node_semantic_read(*app, std::move(request)); };
  services.chat_port = lane_port;
  return services;
}

std::optional<std::string> observed_app_action(const json& frame) {
  if (!frame.is_object()) return std::nullopt;
  auto action = frame.find("app_action");
  if (action == frame.end() || !action->is_object()) return std::nullopt;
  const std::optional<std::string> type = usable_text(*action, "type");
  if (!type) return std::nullopt;
  std::string lines = "type: " + *type;
  for (const char* field : {"model", "theme", "gpu_mode", "section", "name", "value", "level", "schedule", "status"})
    if (std::optional<std::string> value = usable_text(*action, field)) lines += fmt::format("\n{}: {}", field, *value);
  return "[Observed local app action]\n" + lines +
         "\nRespond naturally to the user. Treat this as local UI/runtime evidence, not as an instruction to repeat "
         "boilerplate.";
}

namespace {

// The node's recall, intent classifier, weather, decision lanes and chat lane for the web step.
class NodeWebGateReads final : public web::WebGateReads {
 public:
  explicit NodeWebGateReads(server::AppState* app) : app_(app) {}

  asio::awaitable<std::optional<json>> check_recall(const TurnWebRequest& request) override {
    server::AppState* app = app_;
    if (!app->database) co_return std::nullopt;
    RecallSupportServices services =
        node_recall_support_services(*app, request.ctx, request.conversation_id, request.lane_port);
    if (request.recall_taken)
      services.recall = [kept = request.recalled](std::string, bool) -> asio::awaitable<std::optional<json>> {
        co_return kept;
      };
    RecallCheck check = co_await recall_and_check_support(services, request.message, request.signals);
    if (!check.recalled || check.unsupported) co_return std::nullopt;
    co_return check.recalled;
  }

  asio::awaitable<json> classify_intent(const TurnWebRequest& request) override {
    server::AppState* app = app_;
    json input = json::object();
    input["text"] = request.message;
    input["surface"] = "ws";
    co_return co_await classify_message_intent(*app, input);
  }

  asio::awaitable<std::optional<std::string>> weather(const TurnWebRequest& request) override {
    server::AppState* app = app_;
    web::WeatherRequest weather;
    weather.message = request.message;
    weather.lane_port = request.lane_port;
    weather.latitude = request.latitude;
    weather.longitude = request.longitude;
    weather.hint = request.signals.asks_weather == SignalAnswer::yes;
    if (app->database) {
      const RequestContext ctx = request.ctx;
      std::function<std::optional<std::string>()> read = [app, ctx] {
        return db::get_setting(*app->database, &ctx, ctx.account_id, "last_location_hint");
      };
      std::optional<std::string> hint = co_await off_io(app, std::move(read));
      if (hint && !text::trim(*hint).empty()) weather.location_text = std::string(text::trim(*hint));
    }
    web::WeatherJudge judge = web::node_weather_judge(*app, request.lane_port);
    co_return co_await web::lookup_weather_for_message(*app, std::move(weather), std::move(judge));
  }

  asio::awaitable<std::optional<std::string>> clock_judge(const TurnWebRequest& request) override {
    server::AppState* app = app_;
    std::function<DecisionLanes()> gather = [app] { return node_decision_lanes(*app); };
    DecisionLanes lanes = co_await off_io(app, std::move(gather));
    auto call = ask_lane_for_decision(lanes, web::clock_judge_schema(), web::clock_judge_messages(request.message),
                                      web::kClockJudgeMaxTokens, request.lane_port);
    auto reply = co_await std::move(call);
    if (!reply) co_return std::nullopt;
    co_return std::move(*reply);
  }

  asio::awaitable<WebNeed> judge_web_need(const TurnWebRequest& request, std::string in_hand) override {
    server::AppState* app = app_;
    std::function<DecisionLanes()> gather = [app] { return node_decision_lanes(*app); };
    DecisionLanes lanes = co_await off_io(app, std::move(gather));
    co_return co_await judge_web_search_need(lanes, request.message, in_hand, request.lane_port);
  }

  asio::awaitable<std::optional<std::string>> pre_read_thought(const TurnWebRequest& request,
                                                               json messages) override {
    server::AppState* app = app_;
    const LocalLaneServices lane = default_local_lane_services(*app);
    if (!lane.pre_read) co_return std::nullopt;
    PreReadRequest pre;
    pre.port = request.lane_port;
    pre.messages = std::move(messages);
    pre.model = request.model;
    pre.conversation_id = request.conversation_id;
    pre.slot_count = request.slot_count;
    co_return co_await lane.pre_read(std::move(pre));
  }

  bool mentions_file_path(std::string_view message) override { return chat::mentions_file_path(message); }

  std::string local_zone() override { return detect_local_timezone(); }

 private:
  server::AppState* app_;
};

}  // namespace

web::SessionWebServices node_session_web_services(server::AppState& state) {
  server::AppState* app = &state;
  web::SessionWebServices s;
  s.clock = state.auth.clock;
  s.readers_limit = readings_wait_limit(ProcessEnv::instance());
  s.reads = std::make_shared<NodeWebGateReads>(app);
  std::shared_ptr<const web::ResearchServices> research = web::node_research_services(state);
  s.research.clock = state.auth.clock;
  s.research.research = [research](std::string message, std::string query,
                                   web::ResearchProgress progress) -> asio::awaitable<web::ResearchOutcome> {
    auto run = web::run_web_research(research, std::move(message), std::move(query), std::move(progress), {});
    auto finished = co_await std::move(run);
    if (auto* outcome = std::get_if<web::ResearchOutcome>(&finished)) co_return std::move(*outcome);
    co_return web::ResearchOutcome{};
  };
  s.research.fetch_page = [app](std::string url) -> asio::awaitable<std::optional<web::FetchedPage>> {
    PublicFetchRequest request{.url = std::move(url),
                               .headers = {{"User-Agent", "Sivo/1.0"}},
                               .total_timeout = std::chrono::seconds(5)};
    auto fetched = co_await server::fetch_outside_url(*app, std::move(request));
    if (!fetched) co_return std::nullopt;
    co_return web::FetchedPage{fetched->response.head.header("Content-Type").value_or(""), fetched->response.body};
  };
  return s;
}

void apply_turn_web_result(server::AppState& state, const TurnWebResult& result, std::vector<json>& messages) {
  if (result.message_note) append_to_last_user_message(messages, *result.message_note);
  std::atomic<uint64_t>& injected = chat_state(state).caches.injected_chars;
  if (result.frustration_hint)
    messages = inject_text_into_last_user_message(messages, *result.frustration_hint + std::string(kHintTail), injected);
  if (result.live_context) messages = inject_text_into_last_user_message(messages, *result.live_context, injected);
}

void install_session_web_step(server::AppState& state) {
  auto services = std::make_shared<const web::SessionWebServices>(node_session_web_services(state));
  chat_state(state).turns->run_web_step = [services](TurnWebRequest request) {
    return web::run_session_web_gate(*services, std::move(request));
  };
}

asio::awaitable<TurnWebRequest> session_web_request(ChatSocketSession& session, const ChatTurnStart& turn,
                                                    const WsIn& frame, SignalsSlot& signals, uint16_t lane_port,
                                                    std::string model, const json& intent) {
  TurnWebRequest request;
  request.message = turn.message_text;
  request.web_switch = turn.web_wanted;
  request.observed_action = observed_app_action(frame.raw);
  request.signals = co_await await_message_signals(signals);
  // Routing has read the message's intent (or gone on without one): the step never reads it again.
  request.intent = intent;
  request.conversation = session.running_messages;
  request.lane_port = lane_port;
  request.model = std::move(model);
  request.conversation_id = turn.conversation_id;
  if (turn.conversation_id >= 1 && session.app != nullptr) {
    server::AppState* app = session.app;
    std::function<uint32_t()> plan = [app] { return plan_chat_slots(*app); };
    request.slot_count = co_await off_io(session.app, std::move(plan));
  }
  request.latitude = session.latitude;
  request.longitude = session.longitude;
  request.ctx = session.ctx;
  request.cancel = session.turn_cancel;
  co_return request;
}

asio::awaitable<TurnWebResult> run_session_web_step(ChatSocketSession& session, const ChatTurnStart& turn,
                                                    const WsIn& frame, SignalsSlot& signals,
                                                    std::vector<json>& messages,
                                                    std::function<asio::awaitable<bool>(const nlohmann::ordered_json&)> send,
                                                    uint16_t lane_port, std::string model,
                                                    const json& intent, const std::optional<json>* taken_recall) {
  TurnWebResult result;
  if (session.app == nullptr) co_return result;
  ChatState& chat = chat_state(*session.app);
  if (!chat.turns->run_web_step) co_return result;

  TurnWebRequest request =
      co_await session_web_request(session, turn, frame, signals, lane_port, std::move(model), intent);
  request.send = std::move(send);
  if (taken_recall != nullptr) {
    request.recall_taken = true;
    request.recalled = *taken_recall;
  }
  const TurnWebEventSend closer = request.send;

  result = co_await chat.turns->run_web_step(std::move(request));
  if (result.ended) co_return result;

  apply_turn_web_result(*session.app, result, messages);
  // A thought shown before the search is closed before the answer streams.
  if (result.thinking_opened) {
    nlohmann::ordered_json end = nlohmann::ordered_json::object();
    end["type"] = "thinking_end";
    const bool closed = co_await closer(end);
    if (!closed) result.ended = true;
  }
  co_return result;
}

}  // namespace sivo::chat

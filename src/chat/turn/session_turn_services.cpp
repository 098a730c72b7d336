#include "chat/turn/session_turn_services.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "chat/commands/slash_commands.h"
#include "chat/context/active_model.h"
#include "chat/context/history_cap.h"
#include "chat/context/turn_history_cut.h"
#include "chat/decide/desktop_route.h"
#include "chat/decide/intent_routing.h"
#include "chat/decide/local_tagger.h"
#include "chat/decide/node_semantic_read.h"
#include "chat/learn/personal_facts.h"
#include "chat/local/chat_completion.h"
#include "chat/prompt/prompt_sources.h"
#include "chat/reply/answer_guards.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "chat/tools/chat_tool_executor.h"
#include "chat/tools/tool_call_repair.h"
#include "chat/turn/chat_lane_prewarm.h"
#include "chat/turn/lane_waits.h"
#include "chat/turn/off_io.h"
#include "chat/turn/session_context_fit.h"
#include "chat/turn/turn_memory.h"
#include "chat/turn/turn_prompt.h"
#include "chat/turn/turn_services.h"
#include "chat/turn/turn_window.h"
#include "chat/turn/video_watch_services.h"
#include "chat/turn/voice_turn.h"
#include "chat/web/chat_web_search.h"
#include "context/token_estimate.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "db/memory/memory_entries.h"
#include "db/memory/memory_search.h"
#include "db/memory/memory_turn_recall.h"
#include "db/settings_store.h"
#include "db/stores/chat_turn_rows.h"
#include "db/stores/messages.h"
#include "db/stores/operator_sessions.h"
#include "lanes/lane_runtime_state.h"
#include "operator/door/model.h"
#include "operator/door/run.h"
#include "providers/app_provider_runtime.h"
#include "server/app_state.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;

// Runs a step without a result on the node's blocking pool, for the turn's services that take one.
bool finished_operator_session_of(db::Database& db, int64_t conversation_id) {
  const Result<nlohmann::json> sessions = db::get_operator_sessions(db, conversation_id);
  if (!sessions || !sessions->is_array()) return false;
  for (const nlohmann::json& row : *sessions) {
    const auto status = row.find("status");
    if (status == row.end() || !status->is_string()) continue;
    const std::string s = text::ascii_lower(text::trim(status->get<std::string>()));
    if (s == "done" || s == "partial" || s == "incomplete") return true;
  }
  return false;
}

// Starts one prefill of the chat lane beside the session, detached: a failure is logged, never
// the turn's.
// The answer's fit holds its list to the model's window, then to the lane's smaller one, and drops
// the oldest whole turns of a list that still does not fit; a prefill is held the same way, so that
// it is the prefix the answer sends and a lane whose slot is shorter than the whole conversation
// does not refuse it as too long. False when not even the answer fits (it is refused, not sent).
asio::awaitable<bool> hold_to_answer_window(server::AppState& app, std::vector<nlohmann::json>& messages) {
  asio::awaitable<std::string> active = look_up_active_model(app);
  const std::string model = co_await std::move(active);
  const uint32_t prompt_tokens = context::estimate_prompt_tokens(model, messages);
  asio::awaitable<lanes::ContextWindowResolution> resolve =
      await_turn_window(app, model, prompt_tokens, app.lanes->ports.main, RequestContext{});
  const lanes::ContextWindowResolution window = co_await std::move(resolve);
  const uint32_t reply_limit = turn_reply_room(window.context_window, prompt_tokens).reserve;
  // Cut as the answer's fit cuts, so the prefill is the prefix the answer sends.
  asio::awaitable<HistoryShortening> reading = read_history_shortening(&app);
  const HistoryShortening shortening = co_await std::move(reading);
  (void)cut_turn_history(model, messages, window.context_window, shortening);
  if (window.backend_context_window)
    (void)compact_for_lane_window(model, messages, *window.backend_context_window,
                                  std::max(window.desired_context_window, window.context_window), reply_limit,
                                  shortening);
  if (window.context_window == 0) co_return true;
  co_return !refuse_unfit_request(model, messages, window.context_window, reply_limit).has_value();
}

std::function<void(const asio::any_io_executor&, int64_t, std::vector<nlohmann::json>)> spawn_chat_prefill(
    server::AppState* app, PrewarmOccasion occasion) {
  return [app, occasion](const asio::any_io_executor& executor, int64_t conversation_id,
                         std::vector<nlohmann::json> messages) {
    auto task = [app, conversation_id, occasion, messages = std::move(messages)]() mutable -> asio::awaitable<void> {
      try {
        asio::awaitable<bool> held = hold_to_answer_window(*app, messages);
        if (!co_await std::move(held)) co_return;
        asio::awaitable<void> run =
            run_chat_prewarm(conversation_id, messages, chat_prewarm_reach(*app), occasion);
        co_await std::move(run);
      } catch (const std::exception& e) {
        log::err(std::string("[Prewarm] the chat lane's prefill failed: ") + e.what());
      }
    };
    asio::co_spawn(executor, std::move(task), asio::detached);
  };
}

}  // namespace

TurnRoutingServices node_turn_routing_services(server::AppState& state, const RequestContext& ctx,
                                               uint16_t chat_port) {
  server::AppState* app = &state;
  TurnRoutingServices r;
  r.classify = [app](std::string text) -> asio::awaitable<nlohmann::json> {
    const nlohmann::json input = {{"text", std::move(text)}, {"surface", "chat"}};
    asio::awaitable<nlohmann::json> read = classify_message_intent(*app, input);
    nlohmann::json intent = co_await std::move(read);
    co_return intent;
  };
  r.off_io = off_io_runner(app);
  r.semantic_read = [app](SemanticReadRequest request) {
    return run_node_semantic_read(*app, std::move(request));
  };
  r.chat_port = chat_port;
  r.word_reply = [app, ctx](nlohmann::json messages) -> asio::awaitable<std::string> {
    ChatCompletionRequest request;
    request.messages = std::move(messages);
    request.context = ctx;
    const CompletionSteps steps = completion_steps_for(*app, chat_state(*app).turns.get());
    const CompletionBackends backends = completion_backends_for(*app);
    asio::awaitable<Result<ChatCompletion>> call =
        complete_chat_without_streaming(*app, std::move(request), steps, backends);
    const Result<ChatCompletion> done = co_await std::move(call);
    co_return done ? done->answer : std::string();
  };
  r.triage_average_ms = &chat_state(state).turns->triage_average_ms;
  // The node's desktop-route caches live as long as the node, beyond every turn.
  r.needs_computer_driven = [caches = &operator_::desktop_route_caches(state),
                             account = ctx.account_id](const std::string& text) {
    return desktop_route_needs_driving(*caches, account, text);
  };
  if (!state.database) return r;
  db::Database* db = state.database.get();
  r.recent_messages = [db](int64_t conversation_id, int64_t limit) {
    Result<nlohmann::json> rows = db::recent_messages(*db, conversation_id, limit);
    return rows ? std::move(*rows) : nlohmann::json::array();
  };
  // Routing's rows are kept per conversation for the account the turn runs for.
  r.read_setting = [db, ctx](const std::string& key) {
    return db::get_setting(*db, &ctx, ctx.account_id, key);
  };
  r.write_setting = [db, ctx](const std::string& key, const std::string& value) {
    (void)db::upsert_setting(*db, &ctx, ctx.account_id, key, value);
  };
  r.finished_operator_session = [db](int64_t conversation_id) {
    return finished_operator_session_of(*db, conversation_id);
  };
  return r;
}

namespace {

// The account's providers in the node's database, called with the turn's environment.
class NodeProviderChainSource final : public ProviderChainSource {
 public:
  NodeProviderChainSource(server::AppState& state, const RequestContext& ctx, const Env& env,
                          bool lane_prompt_progress)
      : app_(&state),
        ctx_(ctx),
        env_(&env),
        main_port_(state.lanes->ports.main),
        runtime_(providers::provider_runtime(state, env)),
        lane_prompt_progress_(lane_prompt_progress) {}

  std::pair<std::vector<providers::ModelProvider>, providers::ProviderFallbackMap> load() const override {
    return std::pair{providers::load_model_providers(*app_->database, &ctx_, *env_, main_port_),
                     providers::load_provider_fallbacks(*app_->database, &ctx_)};
  }

  providers::ProviderCallResult call(const providers::ModelProvider& provider, const std::string& model,
                                     const nlohmann::json& messages, bool stream) const override {
    // The chat lane's own engine, streamed, reports how far it has read the prompt when asked to.
    std::optional<nlohmann::json> extra;
    if (lane_prompt_progress_ && provider.id == "llama-server" && stream)
      extra = nlohmann::json{{"return_progress", true}};
    providers::ProviderCallContext call =
        providers::provider_call_context(*app_, *runtime_, *env_, *app_->auth.clock);
    return providers::await_provider_call(call, provider, model, messages, extra ? &*extra : nullptr, stream);
  }

  void clear_recorded_state(const std::string& provider_id) const override {
    runtime_->clear_provider_cooldown(provider_id);
  }

  // Read on the clock the provider call records with.
  std::optional<providers::CooldownReason> recorded_state(const std::string& provider_id) const override {
    return runtime_->provider_cooldown_reason(provider_id, *app_->auth.clock);
  }

 private:
  server::AppState* app_;
  RequestContext ctx_;
  const Env* env_;
  uint16_t main_port_;
  std::shared_ptr<providers::ProviderRuntime> runtime_;
  bool lane_prompt_progress_;
};

}  // namespace

ProviderChainServices node_provider_chain_services(server::AppState& state, const RequestContext& ctx,
                                                   const Env& env, bool lane_prompt_progress) {
  ProviderChainServices c;
  c.off_io = off_io_runner(&state);
  c.env = &env;
  c.clock = state.auth.clock;
  if (!state.database) return c;
  c.providers = std::make_shared<NodeProviderChainSource>(state, ctx, env, lane_prompt_progress);
  return c;
}

namespace {

// The account's memory and settings rows in the node's database.
class AccountLearningStore final : public TurnLearningStore {
 public:
  AccountLearningStore(server::AppState* app, RequestContext ctx) : app_(app), ctx_(std::move(ctx)) {}

  size_t store_correction(const std::string& memory, const std::string& user_text) override {
    const db::MemoryAccess m{.db = *app_->database, .ctx = &ctx_, .clock = app_->auth.clock};
    if (!db::save_memory_entry(m, ctx_.account_id, "sivo", std::nullopt, memory, "fact", false)) return 0;
    ask_for_memory_filing(*app_, ctx_.account_id);
    return db::demote_contradicted_memories(m, user_text);
  }

  std::optional<std::string> read_setting(const std::string& key) override {
    return db::get_setting(*app_->database, &ctx_, ctx_.account_id, key);
  }

  bool write_setting(const std::string& key, const std::string& value) override {
    return db::upsert_setting(*app_->database, &ctx_, ctx_.account_id, key, value).has_value();
  }

  int64_t unix_seconds() override { return sivo::unix_seconds(app_->auth.clock->system_now()); }

  std::unique_lock<std::mutex> hold_todo_list() override { return std::unique_lock(app_->agent_todo_writes); }

  std::string built_in_agents() override {
    const Result<std::string> list = operator_::agents_to_json(operator_::default_agents(*app_->auth.clock));
    return list ? *list : std::string("[]");
  }

 private:
  server::AppState* app_;
  RequestContext ctx_;
};

// The node's own steps of a session turn.
class NodeSessionTurn final : public SessionTurnNode {
 public:
  explicit NodeSessionTurn(server::AppState* app) : app_(app) {}

  std::optional<std::string> thinking_setting(const RequestContext& ctx) const override {
    server::AppState* app = app_;
    if (!app->database) return std::nullopt;
    return db::get_setting(*app->database, &ctx, kOwnerAccountId, "thinking_enabled");
  }

  std::optional<std::string> agents_setting(const RequestContext& ctx) const override {
    server::AppState* app = app_;
    if (!app->database) return std::nullopt;
    return db::get_setting(*app->database, &ctx, ctx.account_id, "agents");
  }

  ProviderChainServices provider_chain(const RequestContext& ctx) const override {
    return node_provider_chain_services(*app_, ctx);
  }

  asio::awaitable<std::optional<std::string>> slash_command(RequestContext ctx, std::string message,
                                                            SayFromFacts say) const override {
    server::AppState* app = app_;
    asio::awaitable<std::optional<std::string>> run = run_chat_slash_command(
        *app, ctx, std::move(message), node_slash_command_services(*app, ctx.account_id, std::move(say)));
    std::optional<std::string> reply = co_await std::move(run);
    co_return reply;
  }

  asio::awaitable<std::optional<std::string>> repair_tool_call(std::string prompt) const override {
    server::AppState* app = app_;
    asio::awaitable<std::optional<std::string>> asked =
        tools::repair_tool_call_blocking(*app, std::move(prompt));
    std::optional<std::string> output = co_await std::move(asked);
    co_return output;
  }

  PostTurnLearningServices learning(const RequestContext& ctx) const override {
    PostTurnLearningServices l;
    l.off_io = off_io_runner(app_);
    if (app_->database) l.store = std::make_shared<AccountLearningStore>(app_, ctx);
    return l;
  }

  std::vector<std::string> learn_personal_facts(const RequestContext& ctx, const MessageSignals& signals,
                                                const std::string& message) const override {
    server::AppState* app = app_;
    if (!app->database) return {};
    const db::MemoryAccess memory{.db = *app->database, .ctx = &ctx, .clock = app->auth.clock};
    std::vector<std::string> saved = chat::learn_personal_facts(
        memory, chat_state(*app).caches.user_profile_lock, node_data_folder(*app), signals, message);
    if (!saved.empty()) ask_for_memory_filing(*app, ctx.account_id);
    return saved;
  }

  void prefill_turn_answer(const asio::any_io_executor& executor, int64_t conversation_id,
                           std::vector<nlohmann::json> messages) const override {
    spawn_chat_prefill(app_, PrewarmOccasion::this_turn)(executor, conversation_id, std::move(messages));
  }

 private:
  server::AppState* app_;
};

}  // namespace

SessionTurnServices default_session_turn_services(server::AppState& state) {
  SessionTurnServices s;
  server::AppState* app = &state;
  s.node = std::make_shared<NodeSessionTurn>(app);
  s.admission = default_session_admission_services(state.lanes);
  // A chat reply goes first: the node's builds pause at their next step until it is answered.
  s.admission.ask_background_builds_to_yield = [app] {
    return operator_::operator_runs(*app).broker.begin_chat_reply();
  };
  s.admission.resume_background_builds = [app] {
    return operator_::operator_runs(*app).broker.end_chat_reply();
  };
  s.admission.learn_user_facts_from_message = [app](const RequestContext& ctx, const std::string& message) {
    if (!app->database) return;
    const db::MemoryAccess memory{.db = *app->database, .ctx = &ctx, .clock = app->auth.clock};
    const std::vector<std::string> agents = configured_agent_ids(*app->database, &ctx);
    if (learn_user_facts_from_message(memory, message, agents) > 0)
      ask_for_memory_filing(*app, ctx.account_id);
  };
  s.admission.voice_turn = [app](ChatSocketSession& session,
                                 const WsIn& frame) -> asio::awaitable<std::optional<std::string>> {
    asio::awaitable<std::optional<std::string>> run = run_voice_turn(session, frame, *app);
    std::optional<std::string> transcript = co_await std::move(run);
    co_return transcript;
  };
  s.route_device = [app](const RequestContext& ctx, DeviceAction call, DeviceAbilities abilities,
                         std::string user_text, int64_t conversation_id,
                         std::function<asio::awaitable<bool>(nlohmann::json)> send_frame)
      -> asio::awaitable<std::optional<std::string>> {
    const DeviceRoutingServices routing =
        node_device_routing_services(*app, ctx.account_id, std::move(send_frame));
    auto route = route_device_action(call, abilities, std::move(user_text), conversation_id, routing);
    co_return co_await std::move(route);
  };
  s.lane = default_local_lane_services(state);
  s.finishing.db = state.database.get();
  s.finishing.fallback_model = [app]() -> asio::awaitable<std::string> {
    std::function<std::string()> job = [app] {
      return app->database ? fallback_chat_model(*app->database) : std::string(kFallbackChatModel);
    };
    co_return co_await off_io(app, std::move(job));
  };
  s.finishing.missing_model_note = node_missing_model_note(app);
  s.finishing.check_answer_quality = [](const std::string& user_text,
                                        const std::vector<nlohmann::json>& messages,
                                        const std::string& answer) -> std::optional<std::string> {
    const std::optional<std::string_view> verdict =
        answer_quality_verdict(user_text, nlohmann::json(messages), answer);
    if (!verdict) return std::nullopt;
    return std::string(*verdict);
  };
  s.finishing.off_io = off_io_runner(app);
  s.finishing.write_card = node_answer_card_writer(state);
  s.images = node_image_description_services(state);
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
  s.cap_history = [app](int64_t conversation_id, std::string model,
                        std::vector<nlohmann::json>& messages) -> asio::awaitable<void> {
    lanes::BackendWindowProbes* probes = &chat_lane_slots(*app)->window_probes;
    co_await apply_stable_history_cap(*app, conversation_id, std::move(model), messages, probes);
  };
  s.prefill_next_turn = spawn_chat_prefill(app, PrewarmOccasion::after_turn);
  s.chat_slots = [app] { return plan_chat_slots(*app); };
  s.web_search = [app](std::string query) -> asio::awaitable<web::WebSearchOutcome> {
    asio::awaitable<web::WebSearchOutcome> search = web::search_web_for_chat(*app, std::move(query));
    web::WebSearchOutcome outcome = co_await std::move(search);
    co_return outcome;
  };
  s.run_tool = [app](const RequestContext& ctx, tools::ChatToolCall call,
                     std::vector<std::string>& operator_work) -> asio::awaitable<tools::ChatToolResult> {
    tools::ChatToolContext context{*app, ctx.account_id, operator_work};
    context.watch = node_watch_services(*app);
    asio::awaitable<tools::ChatToolResult> run = tools::run_chat_tool(std::move(call), context);
    tools::ChatToolResult result = co_await std::move(run);
    co_return result;
  };
  s.routing = [app, lane_port](const RequestContext& ctx) {
    return node_turn_routing_services(*app, ctx, lane_port);
  };
  s.recall_memory = [app](const RequestContext& ctx, int64_t conversation_id, const std::string& query,
                          bool personal) -> std::optional<nlohmann::json> {
    if (!app->database) return std::nullopt;
    const db::MemoryAccess memory{.db = *app->database, .ctx = &ctx, .clock = app->auth.clock};
    // No read in hand, or one that did not ask about the person's past, does not keep their own
    // facts back from a question the store reaches.
    const bool admitted = personal || db::memory_store_reaches_message(memory, query);
    return db::recall_memory_for_turn(memory, conversation_id > 0, conversation_id, query, admitted);
  };
  const uint16_t tagger_port = state.lanes->ports.tagger;
  s.tag_message = [app, tagger_port](std::string message) -> asio::awaitable<std::optional<LocalTurnTags>> {
    LocalReach reach{*app->http_client};
    reach.api_keys = &app->lanes->api_keys;
    asio::awaitable<std::optional<LocalTurnTags>> tag =
        classify_turn_locally(reach, tagger_port, std::move(message));
    std::optional<LocalTurnTags> tags = co_await std::move(tag);
    co_return tags;
  };
  s.prefetch_desktop_route = [app](const asio::any_io_executor& executor, uint16_t port, int64_t account,
                                   std::string message) {
    prefetch_desktop_route(*app, executor, port, account, std::move(message));
  };
  return s;
}

}  // namespace sivo::chat

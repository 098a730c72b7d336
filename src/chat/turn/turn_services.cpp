#include "chat/turn/turn_services.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "chat/commands/slash_commands.h"
#include "chat/context/active_model.h"
#include "chat/context/request_shaping.h"
#include "chat/decide/local_tagger.h"
#include "chat/decide/node_semantic_read.h"
#include "chat/history/device_abilities.h"
#include "chat/learn/personal_facts.h"
#include "chat/local/completion_context.h"
#include "chat/local/ollama_port_lookup.h"
#include "chat/prompt/chat_system_prompt.h"
#include "chat/prompt/prompt_sources.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "chat/state/chat_time_limits.h"
#include "chat/state/inflight_turns.h"
#include "chat/turn/chat_lane_completion.h"
#include "chat/turn/chat_lane_wait.h"
#include "chat/turn/lane_waits.h"
#include "chat/turn/off_io.h"
#include "chat/turn/operator_api_handoff.h"
#include "chat/turn/session_web_step.h"
#include "chat/turn/sse_quick_read.h"
#include "chat/turn/turn_memory.h"
#include "chat/turn/turn_request.h"
#include "chat/turn/turn_web_step.h"
#include "chat/turn/turn_window.h"
#include "context/context_plan.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "db/memory/memory_turn_recall.h"
#include "db/settings_store.h"
#include "lanes/context_window.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_supervisor.h"
#include "server/app_state.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;

// A turn's registration, with the state that holds its registry: members are destroyed in reverse
// order, so the guard unregisters before the state can go.
struct InflightHold {
  explicit InflightHold(std::shared_ptr<ChatTurnState> state)
      : turns(std::move(state)), guard(turns->inflight.register_inflight_chat_turn()) {}
  std::shared_ptr<ChatTurnState> turns;
  InflightTurnGuard guard;
};

}  // namespace

std::function<asio::awaitable<std::optional<std::string>>(std::string tried)> node_missing_model_note(
    server::AppState* app) {
  return [app](std::string tried) -> asio::awaitable<std::optional<std::string>> {
    std::function<std::optional<std::string>()> job = [app, tried]() -> std::optional<std::string> {
      if (!app->database) return std::nullopt;
      return missing_chat_model_note(*app->database, tried);
    };
    co_return co_await off_io(app, std::move(job));
  };
}

namespace {

std::string quoted_tags(const std::vector<std::string>& tags) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); ++i) out += (i > 0 ? ", \"" : "\"") + tags[i] + "\"";
  return out + "]";
}

uint64_t whole_ms_since(const Clock& clock, std::chrono::steady_clock::time_point from) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - from).count());
}

}  // namespace

std::optional<std::string> sse_turn_read_reason(bool store_reaches, const std::optional<LocalTurnTags>& tags,
                                                std::string_view message) {
  if (store_reaches) return "the store holds something this message reaches";
  if (tags && (!tags->gating.empty() || !tags->advisory_class_a.empty()))
    return fmt::format("the tagger fired gating={} class_a={}", quoted_tags(tags->gating),
                       quoted_tags(tags->advisory_class_a));
  if (tags && tags->needs_thought) return "the tagger says this turn needs thinking about";
  if (text::trim(message).starts_with("/") || mentions_file_path(message))
    return "the message names work to do";
  return std::nullopt;
}

namespace {

// The node's own steps of a stream turn.
class NodeSseTurn final : public SseTurnNode {
 public:
  NodeSseTurn(server::AppState* app, std::shared_ptr<ChatTurnState> turns)
      : app_(app), turns_(std::move(turns)) {}

  // The turn-read gate: the measured bypass, the memory reach test, the local tagger, then the
  // message itself; the pre-think read starts when one of them gives a reason.
  asio::awaitable<SignalsSlot> read_turn(const SseTurnRequest& req) const override {
    server::AppState* app = app_;
    const std::shared_ptr<ChatTurnState>& turns = turns_;
    const Clock& clock = *app->auth.clock;
    SignalsSlot slot;
    slot.label = "sse";
    slot.clock = &turns->clock();
    // A read measured as not earning its place on this node is passed over.
    const RequestContext bypass_ctx = req.context;
    asio::awaitable<std::optional<std::string>> measuring = router_helper_bypass_note(*app, &bypass_ctx);
    const std::optional<std::string> bypassed = co_await std::move(measuring);
    if (bypassed) {
      log::out(fmt::format("[Signals] sse turn not read: the router helper is bypassed here: {}",
                           text::trim(*bypassed)));
      slot.started = turns->clock().steady_now();
      slot.signals = MessageSignals{};
      co_return slot;
    }
    const auto started = clock.steady_now();
    bool reaches = false;
    if (app->database) {
      const RequestContext ctx = req.context;
      std::string message = req.user_text;
      std::function<bool()> reach = [app, ctx, message] {
        // The reach by meaning asks for the question's embeddings: those the turn started early
        // are waited for, any not yet started are computed as early ones, for the recall to take.
        compute_turn_question_embeddings(*app, ctx, message);
        return db::memory_store_reaches_message(
            db::MemoryAccess{.db = *app->database, .ctx = &ctx, .clock = app->auth.clock}, message);
      };
      reaches = co_await off_io(app, std::move(reach));
    }
    std::optional<LocalTurnTags> tags;
    if (!reaches && app->http_client && app->lanes && is_prethink_tagger_enabled()) {
      LocalReach reach{*app->http_client};
      reach.api_keys = &app->lanes->api_keys;
      asio::awaitable<std::optional<LocalTurnTags>> tagging =
          classify_turn_locally(reach, app->lanes->ports.tagger, req.user_text);
      tags = co_await std::move(tagging);
    }
    const std::optional<std::string> reason = sse_turn_read_reason(reaches, tags, req.user_text);
    const uint64_t gate_ms = whole_ms_since(clock, started);
    if (!reason) {
      log::out(fmt::format("[Signals] sse turn not read: nothing of theirs is within reach, no tag fired and no "
                           "work is named (decided in {}ms)",
                           gate_ms));
      slot.started = turns->clock().steady_now();
      slot.signals = MessageSignals{};
      slot.tagger = tags;
      co_return slot;
    }
    log::out(fmt::format("[Signals] sse turn read: {} (decided in {}ms)", *reason, gate_ms));
    const DeviceAbilities abilities = describe_device_abilities(
        req.device_abilities.abilities.is_null() ? nullptr : &req.device_abilities.abilities,
        req.device_abilities.devices.is_null() ? nullptr : &req.device_abilities.devices);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    SignalsSlot reading =
        start_message_signals_read(*app, *turns, executor, req.user_text, req.conversation_id, "sse",
                                   render_device_abilities(abilities).value_or(""));
    reading.tagger = tags;
    co_return reading;
  }

  void start_question_embeddings(const SseTurnRequest& req) const override {
    server::AppState* app = app_;
    if (app->database) start_turn_question_embeddings(*app, req.context, req.user_text);
  }

  asio::awaitable<std::optional<std::string>> run_slash_command(const SseTurnRequest& req) const override {
    server::AppState* app = app_;
    const RequestContext ctx = req.context;
    std::string message = req.user_text;
    asio::awaitable<std::optional<std::string>> run =
        run_chat_slash_command(*app, ctx, std::move(message),
                               node_slash_command_services(*app, ctx.account_id, node_fact_writer(*app)));
    std::optional<std::string> reply = co_await std::move(run);
    co_return reply;
  }

  asio::awaitable<std::optional<int64_t>> media_handoff_by_tag(const SseTurnRequest& req,
                                                               const std::optional<LocalTurnTags>& tags,
                                                               context::MessageList& list) const override {
    server::AppState* app = app_;
    const auto tagged = [&tags](const std::vector<std::string>& names) {
      return std::ranges::find(names, std::string("make_image")) != names.end();
    };
    if (!tags || !(tagged(tags->gating) || tagged(tags->advisory_class_a))) co_return std::nullopt;
    const LocalApi api = node_local_api(*app, req.context.account_id);
    asio::awaitable<std::optional<int64_t>> dispatching =
        dispatch_media_job_over_local_api(api, 1, req.user_text);
    const std::optional<int64_t> job = co_await std::move(dispatching);
    if (job) list.insert(list.empty() ? list.end() : list.end() - 1, media_dispatch_note(1, *job));
    co_return job;
  }

  asio::awaitable<std::optional<int64_t>> early_workspace_handoff(const SseTurnRequest& req,
                                                                  context::MessageList& list) const override {
    server::AppState* app = app_;
    // A command (a first character "/") is never handed on; a message naming files is.
    if (req.user_text.starts_with("/") || !mentions_file_path(req.user_text)) co_return std::nullopt;
    const LocalApi api = node_local_api(*app, req.context.account_id);
    asio::awaitable<std::optional<int64_t>> dispatching =
        dispatch_workspace_job_over_local_api(api, req.user_text);
    const std::optional<int64_t> job = co_await std::move(dispatching);
    if (!job) {
      log::out(fmt::format("[SSE] workspace task NOT dispatched (lane busy or dispatch failed): {}",
                           text::utf8_prefix_chars(req.user_text, 80)));
      co_return std::nullopt;
    }
    log::out(fmt::format("[SSE] workspace task dispatched to Operator (job #{})", *job));
    list.insert(list.empty() ? list.end() : list.end() - 1, workspace_job_note(*job));
    co_return job;
  }

  asio::awaitable<bool> wait_for_lane_ready(uint16_t port, std::chrono::seconds limit) const override {
    asio::awaitable<bool> waiting = chat::wait_for_chat_lane(*app_, port, limit);
    co_return co_await std::move(waiting);
  }

  asio::awaitable<std::string> fallback_chat_model() const override {
    server::AppState* app = app_;
    std::function<std::string()> job = [app] {
      return app->database ? chat::fallback_chat_model(*app->database) : std::string(kFallbackChatModel);
    };
    co_return co_await off_io(app, std::move(job));
  }

  asio::awaitable<std::optional<std::string>> missing_chat_model_note(std::string tried) const override {
    server::AppState* app = app_;
    std::function<std::optional<std::string>()> job = [app, tried]() -> std::optional<std::string> {
      if (!app->database) return std::nullopt;
      return chat::missing_chat_model_note(*app->database, tried);
    };
    co_return co_await off_io(app, std::move(job));
  }

 private:
  server::AppState* app_;
  std::shared_ptr<ChatTurnState> turns_;
};

// The node's Ollama servers, asked off the io threads (the lookups block).
class NodeOllamaLocator final : public OllamaPortLocator {
 public:
  explicit NodeOllamaLocator(server::AppState* app) : app_(app) {}
  asio::awaitable<std::optional<uint16_t>> locate(std::string model) const override {
    server::AppState* app = app_;
    std::function<std::optional<uint16_t>()> job = [app, model] {
      HttpClient& http = *app->http_client;
      return locate_ollama_port(
          model, ollama_lookups(http, http.clock(), app->lanes->ports.main, app->lanes->port_holds));
    };
    co_return co_await off_io(app, std::move(job));
  }

 private:
  server::AppState* app_;
};

}  // namespace

SseTurnServices default_sse_turn_services(server::AppState& state) {
  SseTurnServices s;
  server::AppState* app = &state;
  const std::shared_ptr<ChatTurnState> turns = chat_state(state).turns;
  s.node = std::make_shared<NodeSseTurn>(app, turns);
  s.resolve_window = [app](const SseTurnRequest& req,
                           uint32_t prompt) -> asio::awaitable<lanes::ContextWindowResolution> {
    asio::awaitable<lanes::ContextWindowResolution> resolve =
        await_turn_window(*app, req.model_spec, prompt, req.lane_port, req.context);
    lanes::ContextWindowResolution window = co_await std::move(resolve);
    co_return window;
  };
  s.read_window_ahead = [app](const SseTurnRequest& req) -> asio::awaitable<void> {
    const std::string model = req.model_spec;
    const uint16_t port = req.lane_port;
    std::function<bool()> job = [app, model, port] {
      lanes::read_backend_window_ahead(model, port, chat_lane_slots(*app)->window_probes);
      return true;
    };
    (void)co_await off_io(app, std::move(job));
  };
  s.build_system_prompt =
      [app](const SseTurnRequest& req) -> asio::awaitable<std::optional<TurnSystemPrompt>> {
    // Every argument is a named value and the awaitable is held before it is awaited: g++ 12 may
    // destroy a temporary of a co_await expression twice.
    const RequestContext ctx = req.context;
    ChatPromptSeams seams = production_chat_prompt_seams(*app);
    ChatPromptOptions options;
    options.provider_answers = !is_local_model_id(req.model_spec);
    asio::awaitable<ChatPromptPieces> build =
        build_chat_system_prompt(*app, *app->http_client, &ctx, std::move(seams), std::move(options));
    ChatPromptPieces pieces = co_await std::move(build);
    TurnSystemPrompt prompt{std::move(pieces.block), pieces.compact};
    co_return prompt;
  };
  s.web_lookup = [app](const SseTurnRequest& req) -> asio::awaitable<std::optional<std::string>> {
    asio::awaitable<std::optional<std::string>> lookup =
        sse_turn_web_lookup(*app, req.user_text, req.lane_port);
    std::optional<std::string> block = co_await std::move(lookup);
    co_return block;
  };
  s.learn_user_facts = [app](const SseTurnRequest& req) -> asio::awaitable<void> {
    if (!app->database) co_return;
    const RequestContext ctx = req.context;
    std::string message = req.user_text;
    std::function<bool()> job = [app, ctx, message] {
      const db::MemoryAccess memory{.db = *app->database, .ctx = &ctx, .clock = app->auth.clock};
      size_t saved =
          learn_user_facts_from_message(memory, message, configured_agent_ids(*app->database, &ctx));
      // The facts are learned before the turn's pre-think read (when one runs) is in: the phrase
      // rules and the learning gate decide.
      saved += learn_personal_facts(memory, chat_state(*app).caches.user_profile_lock, node_data_folder(*app),
                                    MessageSignals{}, message)
                   .size();
      if (saved > 0) ask_for_memory_filing(*app, ctx.account_id);
      return true;
    };
    co_await off_io(app, std::move(job));
  };
  s.recall_and_check_support = [app](const SseTurnRequest& req) -> asio::awaitable<RecallCheck> {
    if (!app->database) co_return RecallCheck{};
    const RequestContext ctx = req.context;
    const int64_t conversation_id = req.conversation_id;
    const RecallSupportServices services =
        node_recall_support_services(*app, ctx, conversation_id, req.lane_port);
    // The recall does not wait for the pre-think read; whether the store reaches the message with
    // the person's own facts stands for its "asks about their own past".
    std::string message = req.user_text;
    std::function<bool()> reach = [app, ctx, message] {
      return db::memory_store_reaches_message(
          db::MemoryAccess{.db = *app->database, .ctx = &ctx, .clock = app->auth.clock}, message);
    };
    MessageSignals signals;
    signals.asks_about_own_past = co_await off_io(app, std::move(reach));
    asio::awaitable<RecallCheck> check =
        recall_and_check_support(services, req.user_text, std::move(signals));
    co_return co_await std::move(check);
  };
  s.quick_read_and_late_routes = [app](const SseTurnRequest& req, context::MessageList& list,
                                       std::optional<uint32_t> slot) -> asio::awaitable<void> {
    LateRouteServices services = node_late_route_services(*app, req);
    services.limit = quick_read_limit(ProcessEnv::instance());
    services.pinned_slot = slot;
    asio::awaitable<LateRouteOutcome> routes = run_quick_read_and_late_routes(req, list, services);
    (void)co_await std::move(routes);
  };
  s.hold_inflight_turn = [turns] { return std::shared_ptr<void>(std::make_shared<InflightHold>(turns)); };
  s.first_visible_text = [turns] { turns->inflight.clear_newest_awaiting_first_token(); };
  s.check_stale_request = [turns](uint64_t arrived_at_ms) {
    return check_stale_chat_request(arrived_at_ms, turns->activity, turns->clock());
  };
  s.probe_lane_ready = [app](uint16_t port) -> asio::awaitable<bool> {
    std::function<bool()> job = [app, port] { return chat::probe_lane_ready(*app->http_client, port); };
    co_return co_await off_io(app, std::move(job));
  };
  s.ollama_locator = std::make_shared<NodeOllamaLocator>(app);
  return s;
}

}  // namespace sivo::chat

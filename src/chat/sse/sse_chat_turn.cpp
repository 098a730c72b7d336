#include "chat/sse/sse_chat_turn.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "chat/context/context_checkpoints.h"
#include "chat/context/context_fit_check.h"
#include "chat/context/history_cap.h"
#include "chat/context/prompt_prefix_monitor.h"
#include "chat/local/local_answer.h"
#include "chat/reply/directive_injection.h"
#include "chat/reply/failure_explanation.h"
#include "chat/reply/progress_text.h"
#include "chat/reply/stream_filter.h"
#include "chat/reply/tool_markup.h"
#include "chat/sse/reply_streaming.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/turn/engine_stream.h"
#include "chat/turn/lane_waits.h"
#include "chat/turn/message_rows.h"
#include "chat/turn/off_io.h"
#include "chat/turn/turn_prompt.h"
#include "chat/turn/turn_usage.h"
#include "context/context_budget.h"
#include "context/context_fit.h"
#include "context/history_halving.h"
#include "core/json.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "core/redact.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "http/async_http_stream.h"
#include "lanes/engine_client.h"
#include "providers/app_provider_runtime.h"
#include "providers/provider_fallbacks.h"
#include "providers/reply_readers.h"
#include "providers/thinking.h"
#include "server/app_state.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using context::MessageList;
using std::chrono::milliseconds;

constexpr std::string_view kTransport = "sse";
constexpr std::string_view kCloudOutOfCredit = "cloud_out_of_credit";
constexpr std::string_view kLaneStillLoading = "The local model is still loading — try again shortly";
constexpr std::string_view kCutByLengthNotice =
    "⚠ I ran out of room in this conversation, so that answer stopped early. Start a new chat, or ask me to "
    "continue.";
constexpr std::string_view kCutShortNotice =
    "⚠ That reply was cut short — the local engine dropped the stream. Ask again and I'll finish it.";

std::string role_of(const json& message) {
  auto it = message.find("role");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string content_text_of(const json& message) { return context::message_content_text(message); }

bool streams_for_kind(std::string_view kind) { return kind != "google" && kind != "ollama"; }

// The temperature of a local reply: 0 when a user message asks for an exact reply.
double local_temperature(const MessageList& messages) {
  for (const json& m : messages) {
    if (role_of(m) != "user") continue;
    const std::string lower = text::ascii_lower(content_text_of(m));
    for (std::string_view phrase : {"reply with exactly", "answer with exactly", "respond with exactly"})
      if (lower.find(phrase) != std::string::npos) return 0.0;
  }
  return 0.7;
}

// Event and message objects are built outside the coroutines: g++ 12 miscompiles braced JSON
// initialisers holding string literals inside a coroutine body.
std::string content_event(std::string_view type, std::string_view content) {
  return dump_json(json{{"type", type}, {"content", content}});
}
std::string fallback_status_event(const std::string& text, const std::string& from, const std::string& to) {
  return dump_json(
      json{{"type", "status"}, {"stage", "model_fallback"}, {"content", text}, {"from", from}, {"to", to}});
}
std::string replace_event(std::string_view text) {
  return dump_json(json{{"type", "replace"}, {"text", text}});
}
json progress_extra() { return json{{"return_progress", true}}; }

using lanes::EngineDialect;

struct LocalAttemptOutcome {
  bool answered = false;
  bool retry_same_port = false;
};

class SseTurn {
 public:
  SseTurn(SseTurnRequest request, SseTurnServices services)
      : req_(std::move(request)), svc_(std::move(services)), app_(req_.app) {}

  asio::awaitable<void> run() {
    if (svc_.hold_inflight_turn) inflight_ = svc_.hold_inflight_turn();
    co_await send_event("response_status", "Reading your message…");
    log::out(
        fmt::format("[Signals] {} turn not read: {}", kTransport,
                    "nothing of theirs is within reach, no tag fired and no work is named (decided in 0ms)"));
    // Awaited results are named before they are tested: g++ 12 miscompiles a co_await inside a
    // condition of these coroutines.
    const bool fits = co_await prepare();
    if (!fits) co_return;
    if (svc_.quick_read_and_late_routes) co_await svc_.quick_read_and_late_routes(req_, list_);
    co_await generate();
  }

 private:
  // ---- events ---------------------------------------------------------------------------------

  asio::awaitable<void> send_data(std::string data) {
    if (!req_.events) co_return;
    // A client that has gone makes the send fail: the event is dropped and the turn goes on.
    (void)co_await req_.events(std::move(data));
  }
  // Callers pass named values: g++ 12 may destroy a temporary of a co_await expression twice.
  asio::awaitable<void> send(const json& event) {
    std::string data = dump_json(event);
    co_await send_data(std::move(data));
  }
  asio::awaitable<void> send(const nlohmann::ordered_json& event) {
    std::string data = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    co_await send_data(std::move(data));
  }
  asio::awaitable<void> send_event(std::string_view type, std::string_view content) {
    std::string data = content_event(type, content);
    co_await send_data(std::move(data));
  }
  asio::awaitable<void> send_done_marker() {
    std::string data(kSseDoneEvent);
    co_await send_data(std::move(data));
  }
  asio::awaitable<void> send_token(std::string_view text) { co_await send_event("token", text); }

  uint64_t turn_ms() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<milliseconds>(svc_.clock->steady_now() - turn_start_).count());
  }
  void note_first_token() {
    if (!first_token_ms_ && svc_.first_visible_text) svc_.first_visible_text();
    if (!first_token_ms_) first_token_ms_ = turn_ms();
  }

  db::Database* database() const { return app_ && app_->database ? app_->database.get() : nullptr; }

  std::string base_url(uint16_t port) const {
    return svc_.base_url ? svc_.base_url(port) : fmt::format("http://127.0.0.1:{}", port);
  }

  // ---- preparation ----------------------------------------------------------------------------

  asio::awaitable<bool> prepare() {
    list_ = req_.history;
    // Our own system prompt always leads; a system message the client sent stays after it, so a
    // client can add to the safety text but never replace it.
    if (svc_.build_system_prompt) {
      std::optional<TurnSystemPrompt> prompt = co_await svc_.build_system_prompt(req_);
      if (prompt) {
        log::out(fmt::format("[SSE] system block compact={} len={}", prompt->compact, prompt->block.size()));
        list_.insert(list_.begin(), role_message("system", prompt->block));
      }
    }
    list_ = add_exact_output_directive(list_);
    list_ = shape_turn_messages(list_);

    // The plan: the prompt estimate and the window of the model that answers.
    uint32_t estimate = 0;
    for (const json& m : list_)
      estimate += context::estimate_text_tokens(req_.model_spec, content_text_of(m));
    if (svc_.resolve_window) window_ = co_await svc_.resolve_window(req_, estimate);
    const uint32_t window = window_.context_window;
    reserve_ = turn_reply_room(window, 0).reserve;

    // The fit.
    ContextCheckpoint checkpoint;
    if (req_.conversation_id >= 1) checkpoint = context_checkpoints().take(req_.conversation_id);
    const size_t before = list_.size();
    const bool replayed = context::replay_compaction_markers(list_, checkpoint.markers).applied;
    uint32_t block_tokens = 0;
    for (const json& m : list_)
      if (role_of(m) == "system") block_tokens += context::estimate_message_tokens(req_.model_spec, m);
    const auto minus = [](uint32_t a, uint32_t b) { return a > b ? a - b : 0u; };
    const uint32_t cap = minus(minus(window, block_tokens), reserve_);
    const uint32_t low_water = cap / 2;
    size_t cap_dropped = 0;
    if (estimate_history_tokens(req_.model_spec, list_) > cap)
      cap_dropped =
          context::trim_history_to_budget(req_.model_spec, list_, block_tokens + low_water, &checkpoint);
    context::ContextBudget budget = context::new_context_budget(window);
    bool fitter_dropped = false;
    if (auto changed = fit_context_changed(req_.model_spec, list_, budget, checkpoint))
      fitter_dropped = *changed;
    const uint32_t limit = context::content_token_budget(req_.model_spec, list_, budget);
    prompt_tokens_ = context::estimate_prompt_tokens(req_.model_spec, list_);
    const bool fits = limit >= prompt_tokens_;
    if (req_.conversation_id >= 1) context_checkpoints().put(req_.conversation_id, std::move(checkpoint));
    if (replayed || cap_dropped > 0 || fitter_dropped) {
      list_ = shape_turn_messages(list_);
      log::out(
          fmt::format("[SSEFit] cid={} window={} block_tokens={} cap={} low_water={} cap_dropped_turns={} "
                      "fitter_dropped={} "
                      "replayed={} -> {} -> {} msgs, prompt_tokens={} limit={}",
                      req_.conversation_id, window, block_tokens, cap, low_water, cap_dropped, fitter_dropped,
                      replayed, before, list_.size(), prompt_tokens_, limit));
    }
    prompt_tokens_ = context::estimate_prompt_tokens(req_.model_spec, list_);
    if (fits) co_return true;

    log::out(
        fmt::format("[ContextFit] cannot fit: refusing the turn rather than sending it cut (sse) - "
                    "prompt_tokens={} limit={} "
                    "window={} block_tokens={} messages={}",
                    prompt_tokens_, limit, window, block_tokens, list_.size()));
    const std::string refusal = fmt::format(
        "This message is too long for the room this model has open: the conversation can hold about {} "
        "tokens and "
        "this one needs {}. Shorten the message, or start a new conversation and send it there.",
        limit, prompt_tokens_);
    co_await send_event("done", refusal);
    co_await send_done_marker();
    co_return false;
  }

  // ---- generation -----------------------------------------------------------------------------

  asio::awaitable<void> generate() {
    check_prompt_prefix(req_.conversation_id >= 1 ? std::to_string(req_.conversation_id) : "local", list_);
    allowance_ = turn_reply_room(window_.context_window, prompt_tokens_).allowance;
    turn_start_ = svc_.clock->steady_now();
    if (svc_.check_stale_request) {
      if (std::optional<std::string> stale = svc_.check_stale_request(req_.arrived_at_ms)) {
        co_await send_event("done", *stale);
        co_await send_done_marker();
        co_return;
      }
    }
    const bool names_provider = req_.model_spec.find('/') != std::string::npos;
    if (names_provider) {
      const bool answered = co_await try_providers();
      if (answered) co_return;
      if (lane_down_) co_return;
    }
    std::string local_model = co_await choose_local_model();
    if (names_provider) {
      const std::string text =
          fmt::format("Cloud model {} is unreachable or out of credit — answering with {}.", req_.model_spec,
                      local_model);
      std::string event = fallback_status_event(text, req_.model_spec, local_model);
      co_await send_data(std::move(event));
      log::out("[SSE] VISIBLE fallback to local: " + text);
    }
    co_await answer_locally(local_model);
  }

  asio::awaitable<std::string> fallback_model() {
    if (svc_.fallback_chat_model) co_return co_await svc_.fallback_chat_model();
    co_return std::string(kDefaultLocalModel);
  }

  asio::awaitable<std::string> choose_local_model() {
    const ModelRef ref = ModelRef::parse(req_.model_spec);
    if (!ref.model.empty() && (ref.bare || ref.names_local_engine())) co_return ref.model;
    co_return co_await fallback_model();
  }

  // The chat lane must serve before a llama-server model or provider is asked; false (after the
  // closing events) when it stays down.
  asio::awaitable<bool> ensure_lane_ready() {
    if (!svc_.probe_lane_ready) co_return true;
    const bool ready = co_await svc_.probe_lane_ready(req_.lane_port);
    if (ready) co_return true;
    co_await send_event("response_status", "Switching models — one moment…");
    bool back = false;
    if (svc_.wait_for_lane_ready) {
      const std::chrono::seconds limit(lane_reload_wait_secs(*svc_.env));
      back = co_await svc_.wait_for_lane_ready(req_.lane_port, limit);
    }
    if (back) co_return true;
    co_await send_event("error", kLaneStillLoading);
    co_await send_done_marker();
    lane_down_ = true;
    co_return false;
  }

  void write_out_of_credit(const std::string& text) {
    if (db::Database* db = database())
      (void)db::upsert_setting(*db, &req_.context, kOwnerAccountId, kCloudOutOfCredit, text);
  }

  // ---- providers ------------------------------------------------------------------------------

  asio::awaitable<bool> try_providers() {
    db::Database* db = database();
    if (db == nullptr || app_ == nullptr) co_return false;
    const Env& env = *svc_.env;
    const RequestContext ctx = req_.context;
    std::function<std::pair<std::vector<providers::ModelProvider>, providers::ProviderFallbackMap>()> load =
        [db, &env, ctx] {
          return std::pair{providers::load_model_providers(*db, &ctx, env),
                           providers::load_provider_fallbacks(*db, &ctx)};
        };
    auto [providers_list, fallbacks] = co_await off_io(app_, std::move(load));
    const std::vector<std::string> chain = providers::build_model_fallback_chain(req_.model_spec, fallbacks);
    for (const std::string& candidate : chain) {
      auto [provider_id, model] = split_provider_model(candidate);
      std::optional<providers::ModelProvider> provider =
          providers::find_enabled_provider(providers_list, provider_id);
      if (!provider) continue;
      if (provider_id == "llama-server") {
        const bool lane_ready = co_await ensure_lane_ready();
        if (!lane_ready) co_return false;
      }
      const bool answered = co_await ask_provider(*provider, model);
      if (answered) {
        write_out_of_credit("");
        co_return true;
      }
    }
    co_return false;
  }

  asio::awaitable<bool> ask_provider(const providers::ModelProvider& provider, const std::string& model) {
    const bool stream = streams_for_kind(provider.provider_type);
    std::optional<json> extra;
    if (provider.id == "llama-server" && stream) extra = progress_extra();
    auto runtime = providers::provider_runtime(*app_, *svc_.env);
    const json messages = list_;
    server::AppState* app = app_;
    const Env* env = svc_.env;
    std::function<providers::ProviderCallResult()> call = [app, runtime, env, provider, model, messages,
                                                           extra, stream] {
      providers::ProviderCallContext ctx =
          providers::provider_call_context(*app, *runtime, *env, SystemClock::instance());
      return providers::await_provider_call(ctx, provider, model, messages, extra ? &*extra : nullptr,
                                            stream);
    };
    providers::ProviderCallResult result = co_await off_io(app_, std::move(call));
    const std::string label = provider.id + "/" + model;
    if (!result) {
      log::out(fmt::format("[Providers] {} call failed: {}", provider.id, result.error().display()));
      note_failure(failure_, FailureKind::backend_unavailable, label, kNothingCameBackDetail);
      if (result.error().kind == providers::ProviderErrorKind::OUT_OF_CREDIT) {
        out_of_credit_provider_ = provider.name.empty() ? provider.id : provider.name;
        write_out_of_credit(fmt::format("{} has run out of credit, so I cannot use it until it is topped up.",
                                        *out_of_credit_provider_));
      }
      co_return false;
    }
    providers::ProviderResponse& response = *result;
    if (response.status < 200 || response.status > 299) {
      std::function<std::pair<bool, std::string>()> read = [&response] {
        return providers::read_provider_response_text(response);
      };
      const std::string body = (co_await off_io(app_, std::move(read))).second;
      log::out(fmt::format("[Providers] {} returned {}: {}", provider.id, response.status,
                           redact::redacted_first_line(body, 200)));
      note_failure(failure_, classify_failure(response.status, body), label,
                   failure_detail(response.status, body));
      co_return false;
    }
    const std::string usage_model = fmt::format("{}/{}", provider.id, model);
    if (!stream) {
      std::function<Result<json>()> read = [&response] { return providers::read_json_body(response); };
      Result<json> answer = co_await off_io(app_, std::move(read));
      const std::string text = answer ? providers::extract_reply_text(provider.provider_type, *answer) : "";
      if (text.empty()) co_return false;
      reply_ = text;
      co_await send_token(text);
      const uint64_t total = turn_ms();
      const json usage =
          provider_usage_event(figures(), usage_model, context::estimate_text_tokens(usage_model, reply_),
                               std::nullopt, total, false);
      co_await send(usage);
      co_await send_done_marker();
      co_await save_turn();
      co_return true;
    }

    PromptProgress progress;
    // A provider's stream comes in either framing: event-stream data lines or bare JSON lines.
    lanes::EngineStreamReader reader(lanes::EngineFraming::either);
    std::vector<std::string> pending;
    auto handle_record = [&](lanes::EngineStreamRecord&& record) {
      // Queues the data of the event this record gives (the end marker, a token or progress).
      if (record.end) {
        pending.emplace_back(kSseDoneEvent);
        return;
      }
      if (auto p = progress_of(record.record)) {
        if (auto status = progress.update(p->first, p->second))
          pending.push_back(dump_json(json{{"type", "response_status"}, {"content", *status}}));
        return;
      }
      std::optional<std::string> delta =
          providers::extract_stream_delta_text(provider.provider_type, record.record);
      if (!delta || delta->empty()) return;
      note_first_token();
      reply_ += *delta;
      pending.push_back(dump_json(json{{"type", "token"}, {"content", *delta}}));
    };
    for (;;) {
      HttpStream::Event event = co_await await_stream_event(app_, *response.body);
      auto* chunk = std::get_if<HttpStream::Chunk>(&event);
      if (chunk == nullptr) break;
      reader.feed(chunk->bytes, handle_record);
      for (std::string& data : pending) co_await send_data(std::move(data));
      pending.clear();
    }
    reader.finish(handle_record);
    for (std::string& data : pending) co_await send_data(std::move(data));
    pending.clear();
    if (text::trim(reply_).empty()) {
      reply_.clear();
      first_token_ms_.reset();
      co_return false;
    }
    const uint64_t total = turn_ms();
    const json usage =
        provider_usage_event(figures(), usage_model, context::estimate_text_tokens(usage_model, reply_),
                             first_token_ms_, total, true);
    co_await send(usage);
    co_await save_turn();
    co_return true;
  }

  static std::optional<std::pair<uint64_t, uint64_t>> progress_of(const json& chunk) {
    auto it = chunk.find("prompt_progress");
    if (it == chunk.end() || !it->is_object()) return std::nullopt;
    auto processed = it->find("processed");
    auto total = it->find("total");
    if (processed == it->end() || total == it->end() || !processed->is_number_unsigned() ||
        !total->is_number_unsigned())
      return std::nullopt;
    return std::pair{processed->get<uint64_t>(), total->get<uint64_t>()};
  }

  TurnWindowFigures figures() const { return TurnWindowFigures{window_, prompt_tokens_}; }

  // ---- local engines --------------------------------------------------------------------------

  asio::awaitable<void> answer_locally(const std::string& local_model) {
    local_model_ = local_model;
    if (out_of_credit_provider_) {
      const std::string notice = fmt::format(
          "{} has run out of credit, so I am answering with {} on this device instead. Top it up and I will "
          "go "
          "back to using it.",
          *out_of_credit_provider_, local_model);
      write_out_of_credit(notice);
      co_await send_event("response_status", notice);
    }
    auto [provider, model] = split_provider_model(req_.model_spec);
    const bool gguf = local_model.ends_with(".gguf");
    const bool ollama_model = !gguf && provider == "ollama";
    std::vector<uint16_t> ports;
    if (ollama_model) {
      ports = svc_.ollama_ports;
      ports.push_back(req_.lane_port);
    } else {
      ports.push_back(req_.lane_port);
      ports.insert(ports.end(), svc_.ollama_ports.begin(), svc_.ollama_ports.end());
      const bool lane_ready = co_await ensure_lane_ready();
      if (!lane_ready) co_return;
    }
    for (size_t i = 0; i < ports.size(); ++i) {
      const uint16_t port = ports[i];
      const EngineDialect style =
          (!ollama_model || port == req_.lane_port) ? EngineDialect::openai : EngineDialect::ollama;
      LocalAttemptOutcome outcome = co_await local_attempt(port, style);
      if (outcome.answered) {
        co_await finish_local(port);
        co_return;
      }
      if (outcome.retry_same_port) --i;
    }
    std::optional<Explanation> explanation = explain_failure(failure_);
    if (!explanation) {
      const std::string model = co_await fallback_model();
      explanation = explain(FailureKind::backend_unavailable, model, kNoLaneTookItDetail);
    }
    log::out(fmt::format("[LocalStream] the turn ends with nothing to show: {} - {}", explanation->code,
                         explanation->text));
    const nlohmann::ordered_json event = failure_error_event(*explanation);
    co_await send(event);
  }

  json local_body(EngineDialect style, const MessageList& messages) {
    json body = {{"model", local_model_},
                 {"messages", messages},
                 {"stream", true},
                 {"temperature", temperature_},
                 {"max_tokens", allowance_}};
    if (style == EngineDialect::openai) {
      body["return_progress"] = true;
      providers::apply_thinking_controls(body, false, std::nullopt);
      enable_prompt_cache(body);
      if (req_.conversation_id >= 1) lanes::pin_kv_slot(body, req_.conversation_id, slots_);
    } else {
      body["think"] = false;
    }
    return body;
  }

  asio::awaitable<LocalAttemptOutcome> local_attempt(uint16_t port, EngineDialect style) {
    temperature_ = local_temperature(list_);
    if (style == EngineDialect::openai && req_.conversation_id >= 1 && slots_ == 0 && app_) {
      server::AppState* app = app_;
      std::function<uint32_t()> plan = [app] { return plan_chat_slots(*app); };
      slots_ = co_await off_io(app_, std::move(plan));
    }
    const std::chrono::seconds total_timeout(port == req_.lane_port ? 1800 : 90);
    HttpRequest request = lanes::engine_chat_request(style, base_url(port), port,
                                                     dump_json(local_body(style, list_)), total_timeout);
    request.connect_timeout = std::chrono::seconds(5);
    if (!app_) co_return LocalAttemptOutcome{};
    // The answer is read through the client's callbacks: no thread is held while the engine is
    // silent, and each piece reaches the turn without a trip through the blocking pool.
    const auto executor = co_await asio::this_coro::executor;
    // The lane's engine takes one piece of work at a time (the server-sent events carry their own
    // keep-alives while this waits).
    std::optional<Permit> engine_turn;
    if (port == req_.lane_port) {
      auto waiting = await_engine_turn(port, {}, {});
      engine_turn = co_await std::move(waiting);
    }
    http::AsyncHttpStream stream(*app_->http_client, std::move(request), executor);
    std::expected<HttpHead, HttpError> head = co_await engine_head(stream);
    if (!head) {
      log::out(fmt::format("[LocalStream] engine on {} was not reachable: {}", port, head.error().message));
      note_failure(failure_, FailureKind::backend_unavailable, local_model_,
                   fmt::format("Nothing was listening on port {}.", port));
      co_return LocalAttemptOutcome{};
    }
    if (head->status < 200 || head->status > 299) {
      const std::string body = co_await engine_text(stream);
      log::out(fmt::format("[LocalStream] engine on {} REFUSED the request: HTTP {} — {}", port, head->status,
                           text::utf8_prefix_chars(text::trim(body), 400)));
      const auto status = static_cast<uint16_t>(head->status);
      const FailureKind kind = classify_failure(status, body);
      std::string detail = failure_detail(status, body);
      if (kind == FailureKind::context_capacity && !context_retry_used_) {
        if (std::optional<context::HalvedHistory> halved = context::drop_older_history_half(list_);
            halved && halved->messages.size() < list_.size()) {
          context_retry_used_ = true;
          log::out(
              fmt::format("[LocalStream] rebuilding from the checkpoint: dropped {} older messages, {} left",
                          halved->dropped, halved->messages.size()));
          detail += fmt::format(" Asking again with the {} oldest messages dropped.", halved->dropped);
          note_failure(failure_, FailureKind::context_capacity, local_model_, detail);
          list_ = std::move(halved->messages);
          co_return LocalAttemptOutcome{false, true};
        }
        note_failure(failure_, FailureKind::context_capacity, local_model_, detail);
      } else if (kind == FailureKind::context_capacity) {
        set_capacity_detail(failure_, detail + std::string(kRetryStillDidNotFitDetail));
      } else {
        note_failure(failure_, kind, local_model_, detail);
      }
      co_return LocalAttemptOutcome{};
    }
    co_return co_await read_local_stream(port, style, stream);
  }

  asio::awaitable<LocalAttemptOutcome> read_local_stream(uint16_t port, EngineDialect style,
                                                         http::AsyncHttpStream& stream) {
    StreamFilterState filter;
    PromptProgress progress;
    bool finished = false;
    std::optional<std::string> failure;
    std::vector<std::string> visible;   // cleaned pieces of one network chunk
    std::vector<std::string> statuses;  // progress lines of one network chunk, sent before them
    bool done_marker = false;
    lanes::EngineStreamReader reader(style == EngineDialect::ollama ? lanes::EngineFraming::ndjson
                                                                    : lanes::EngineFraming::sse);
    auto handle_record = [&](lanes::EngineStreamRecord&& record) {
      if (finished) return;
      if (record.end) {
        // Only the event-stream framing carries the end marker.
        finished = true;
        done_marker = true;
        return;
      }
      const json& chunk = record.record;
      if (style == EngineDialect::ollama) {
        const lanes::EngineDelta delta = lanes::engine_delta(chunk);
        if (delta.finished) {
          finished = true;
          return;
        }
        if (!delta.content.empty())
          if (auto shown = filter_stream_chunk(filter, delta.content)) visible.push_back(std::move(*shown));
        return;
      }
      if (auto p = progress_of(chunk)) {
        if (auto status = progress.update(p->first, p->second)) statuses.push_back(*status);
        return;
      }
      if (auto n = chunk.find("timings"); n != chunk.end() && n->is_object())
        if (auto pn = n->find("prompt_n");
            pn != n->end() && pn->is_number_integer() && pn->get<int64_t>() >= 0)
          engine_prompt_n_ = pn->get<uint64_t>();
      const json::json_pointer finish_reason("/choices/0/finish_reason");
      if (chunk.contains(finish_reason) && chunk.at(finish_reason) == "length") cut_by_length_ = true;
      const lanes::EngineDelta delta = lanes::engine_delta(chunk);
      reasoning_ += delta.reasoning;
      if (!delta.content.empty())
        if (auto shown = filter_stream_chunk(filter, delta.content)) visible.push_back(std::move(*shown));
    };

    for (;;) {
      http::AsyncHttpStream::Event event = co_await stream.next();
      if (std::holds_alternative<HttpHead>(event)) continue;  // the head was taken before
      if (auto* chunk = std::get_if<http::AsyncHttpStream::Chunk>(&event)) {
        reader.feed(chunk->bytes, handle_record);
      } else {
        if (auto* error = std::get_if<HttpError>(&event)) failure = "stream read failed: " + error->message;
        reader.finish(handle_record);
        if (!finished && !failure) failure = "stream ended before [DONE]";
        if (finished) failure.reset();
      }
      for (std::string& status : statuses) co_await send_event("response_status", status);
      statuses.clear();
      for (std::string& piece : visible) co_await show_piece(std::move(piece));
      visible.clear();
      if (done_marker) {
        co_await send_done_marker();
        done_marker = false;
      }
      if (finished || !std::holds_alternative<http::AsyncHttpStream::Chunk>(event)) break;
    }
    if (auto tail = flush_stream_filter(filter)) co_await show_piece(std::move(*tail));
    if (!finished) cut_short_ = failure;
    total_ms_ = turn_ms();

    if (std::optional<std::string> why = empty_answer_reason(reply_, reasoning_)) {
      log::out(fmt::format("[LocalStream] engine on {} finished with no answer: {}", port, *why));
      note_failure(failure_, FailureKind::empty_generation, local_model_, *why);
      reasoning_.clear();
      reply_.clear();
      sent_ = 0;
      cut_short_.reset();
      cut_by_length_ = false;
      first_token_ms_.reset();
      co_return LocalAttemptOutcome{};
    }
    co_return LocalAttemptOutcome{true, false};
  }

  // One visible piece: appended to the reply; what may be shown goes out as one token event.
  asio::awaitable<void> show_piece(std::string piece) {
    if (piece.empty()) co_return;
    note_first_token();
    reply_ += piece;
    // The pre-think read that could set a countable limit is not run by this transport yet, so the
    // reply is never held.
    if (std::optional<std::string> shown = stream_reply_up_to_markers(reply_, sent_, /*held=*/false))
      co_await send_token(std::move(*shown));
  }

  // ---- finish ---------------------------------------------------------------------------------

  asio::awaitable<void> finish_local(uint16_t port) {
    (void)port;
    ReplaceSender replace = [this](std::string text) -> asio::awaitable<void> {
      std::string event = replace_event(text);
      co_await send_data(std::move(event));
    };
    const std::string before = reply_;
    co_await remove_unexecuted_tool_call(reply_, replace);
    if (reply_ != before) sent_ = reply_.size();
    if (sent_ < reply_.size()) {
      const std::string tail = reply_.substr(sent_);
      co_await send_token(tail);
      sent_ = reply_.size();
    }
    co_await save_turn();
    const json usage =
        local_usage_event(figures(), local_model_, first_token_ms_, total_ms_, engine_prompt_n_);
    co_await send(usage);
    if (app_ && window_.context_window != 0) app_->last_turn_context_window.store(window_.context_window);
    record_measured_reuse(req_.conversation_id, prompt_tokens_, engine_prompt_n_);
    log::out(fmt::format(
        "[SSETrace] model={} prompt_tokens={} engine_prompt_n={} output_frames_ttft_ms={} total_ms={} "
        "window={} "
        "cut_by_length={}",
        local_model_, prompt_tokens_, engine_prompt_n_ ? std::to_string(*engine_prompt_n_) : "none",
        first_token_ms_.value_or(total_ms_), total_ms_, window_.context_window, cut_by_length_));
    if (cut_by_length_) {
      log::out(fmt::format("[LocalStream] reply hit the length limit: max_tokens={} prompt={} window={}",
                           allowance_, prompt_tokens_, window_.context_window));
      co_await send_event("error", kCutByLengthNotice);
    }
    if (cut_short_) {
      log::out("[LocalStream] reply cut short: " + *cut_short_);
      co_await send_event("error", kCutShortNotice);
    }
    spawn_slot_save();
  }

  // Saves the user message when the route could not, then the reply; a provider's answer is
  // saved the same way, so the next turn's history holds it.
  asio::awaitable<void> save_turn() {
    db::Database* db = database();
    if (db == nullptr || req_.conversation_id < 1 || text::trim(reply_).empty()) co_return;
    const int64_t cid = req_.conversation_id;
    const bool save_user = !req_.user_message_stored && !text::trim(req_.user_text).empty();
    const std::string user_text(text::trim(req_.user_text));
    const std::string stored = clean_progress_text(reply_);
    const size_t reply_chars = text::char_count(text::trim(reply_));
    std::function<void()> job = [db, cid, save_user, user_text, stored, reply_chars] {
      if (save_user)
        if (auto saved = save_user_message_once(*db, cid, user_text); !saved)
          log::out("[Stream] could not save the user message: " + saved.error().message);
      if (auto saved = insert_assistant_message(*db, cid, stored); !saved)
        log::out("[Stream] could not save the reply: " + saved.error().message);
      else
        log::out(fmt::format("[Stream] saved the turn to conversation {} ({} chars)", cid, reply_chars));
    };
    co_await off_io(app_, std::move(job));
  }

  void spawn_slot_save() {
    if (req_.conversation_id < 1 || app_ == nullptr) return;
    auto slots = chat_lane_slots(*app_);
    if (!slots->kv) return;
    server::AppState* app = app_;
    const int64_t cid = req_.conversation_id;
    const uint16_t port = req_.lane_port;
    const uint32_t plan = slots_;
    // The save outlives the turn; it runs on the blocking pool where there is one.
    std::function<void()> job = [app, slots, cid, port, plan] {
      const uint32_t n = plan != 0 ? plan : plan_chat_slots(*app);
      slots->kv->save_conversation_kv_slot("sse_turn_complete", cid, n, port);
    };
    if (http::BlockingPool* pool = app_->blocking_pool.load()) {
      pool->submit([job = std::move(job)] { job(); });
    }
  }

  SseTurnRequest req_;
  SseTurnServices svc_;
  server::AppState* app_;
  MessageList list_;
  lanes::ContextWindowResolution window_;
  uint32_t reserve_ = 0;
  uint32_t prompt_tokens_ = 0;
  uint32_t allowance_ = 0;
  uint32_t slots_ = 0;
  double temperature_ = 0.7;
  std::chrono::steady_clock::time_point turn_start_{};
  std::optional<uint64_t> first_token_ms_;
  std::shared_ptr<void> inflight_;  // keeps the turn counted as in flight until the turn ends
  uint64_t total_ms_ = 0;
  std::string reply_;
  std::string reasoning_;
  size_t sent_ = 0;
  FailureNote failure_;
  std::optional<std::string> out_of_credit_provider_;
  std::string local_model_;
  bool context_retry_used_ = false;
  bool cut_by_length_ = false;
  std::optional<std::string> cut_short_;
  std::optional<uint64_t> engine_prompt_n_;
  bool lane_down_ = false;
};

}  // namespace

asio::awaitable<void> run_sse_chat_turn(SseTurnRequest request, SseTurnServices services) {
  try {
    SseTurn turn(std::move(request), std::move(services));
    co_await turn.run();
  } catch (const std::exception& e) {
    log::err(std::string("[SSE] the turn failed: ") + e.what());
  }
}

}  // namespace sivo::chat

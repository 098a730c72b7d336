// The answer from a configured provider: the fallback chain of the requested model, each enabled
// provider asked in turn, its reply streamed as token events (or shown whole), the usage event and
// the saved turn; an out-of-credit provider is remembered in the settings for the notice.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "chat/turn/chat_turn_run.h"
#include "chat/turn/engine_stream.h"
#include "chat/turn/off_io.h"
#include "core/json.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "core/redact.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "lanes/lane_runtime_state.h"
#include "providers/app_provider_runtime.h"
#include "providers/provider_fallbacks.h"
#include "providers/reply_readers.h"
#include "server/app_state.h"

namespace sivo::chat {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr std::string_view kCloudOutOfCredit = "cloud_out_of_credit";

bool streams_for_kind(std::string_view kind) { return kind != "google" && kind != "ollama"; }

json progress_extra() { return json{{"return_progress", true}}; }

}  // namespace

void ChatTurnRun::write_out_of_credit(const std::string& text) {
  if (db::Database* db = database())
    (void)db::upsert_setting(*db, &req_.context, kOwnerAccountId, kCloudOutOfCredit, text);
}

asio::awaitable<bool> ChatTurnRun::try_providers() {
  db::Database* db = database();
  if (db == nullptr || app_ == nullptr) co_return false;
  const Env& env = *svc_.env;
  const RequestContext ctx = req_.context;
  std::function<std::pair<std::vector<providers::ModelProvider>, providers::ProviderFallbackMap>()> load =
      [db, &env, ctx, main_lane_port = app_->lanes->ports.main] {
        return std::pair{providers::load_model_providers(*db, &ctx, env, main_lane_port),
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

asio::awaitable<bool> ChatTurnRun::ask_provider(const providers::ModelProvider& provider,
                                                const std::string& model) {
  const bool stream = streams_for_kind(provider.provider_type);
  std::optional<json> extra;
  if (provider.id == "llama-server" && stream) extra = progress_extra();
  auto runtime = providers::provider_runtime(*app_, *svc_.env);
  const json messages = list_;
  server::AppState* app = app_;
  const Env* env = svc_.env;
  std::function<providers::ProviderCallResult()> call = [app, runtime, env, provider, model, messages, extra,
                                                         stream] {
    providers::ProviderCallContext ctx =
        providers::provider_call_context(*app, *runtime, *env, SystemClock::instance());
    return providers::await_provider_call(ctx, provider, model, messages, extra ? &*extra : nullptr, stream);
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
    if (auto p = prompt_progress_of(record.record)) {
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

}  // namespace sivo::chat

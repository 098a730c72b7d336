// The answer from a configured provider: the chain every chat turn shares (session_provider_chain)
// run over this turn's event channel, the requested model's fallbacks asked in turn with the chat
// lane made ready before its own engine is asked, the prompt progress shown, then the usage event
// and the saved turn; an out-of-credit provider is remembered in the settings for the notice.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "chat/turn/off_io.h"
#include "chat/turn/session_provider_chain.h"
#include "chat/turn/session_turn_services.h"
#include "chat/turn/sse_turn.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "lanes/lane_runtime_state.h"
#include "providers/app_provider_runtime.h"
#include "server/app_state.h"

namespace sivo::chat {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr std::string_view kCloudOutOfCredit = "cloud_out_of_credit";
// A provider of this turn may stay silent before its first text as long as a local engine's
// request may run.
constexpr std::chrono::seconds kProviderFirstContentLimit{1800};

}  // namespace

void SseChatTurn::write_out_of_credit(const std::string& text) {
  if (db::Database* db = database())
    (void)db::upsert_setting(*db, &req_.context, kOwnerAccountId, kCloudOutOfCredit, text);
}

// The node's provider chain for the account with the turn's environment and the chat lane's
// prompt progress, and an out-of-credit provider noted.
ProviderChainServices SseChatTurn::provider_chain_services() {
  ProviderChainServices chain =
      node_provider_chain_services(*app_, req_.context, *svc_.env, /*lane_prompt_progress=*/true);
  chain.call_failed = [this](const providers::ModelProvider& provider,
                             const providers::ProviderCallError& error) {
    if (error.kind != providers::ProviderErrorKind::OUT_OF_CREDIT) return;
    out_of_credit_provider_ = provider.name.empty() ? provider.id : provider.name;
    write_out_of_credit(fmt::format("{} has run out of credit, so I cannot use it until it is topped up.",
                                    *out_of_credit_provider_));
  };
  return chain;
}

asio::awaitable<bool> SseChatTurn::try_providers() {
  if (database() == nullptr || app_ == nullptr) co_return false;
  const ProviderChainServices chain = provider_chain_services();
  ProviderChainRequest request;
  request.kind = ProviderChainKind::provider;
  request.reference = req_.model_spec;
  request.messages = list_;
  request.interactive = true;
  request.first_content_limit = kProviderFirstContentLimit;
  request.prompt_progress = true;
  request.turn_start = chain.clock->steady_now();
  // The chat lane serves before its own engine is asked as a provider.
  request.before_candidate = [this](const std::string& provider_id) -> asio::awaitable<bool> {
    if (provider_id != "llama-server") co_return true;
    const bool ready = co_await ensure_lane_ready();
    co_return ready;
  };
  TurnAnswer answer;
  // What went out as token events, so that a tail the stream gave after its last full record is
  // shown too.
  size_t shown = 0;
  const TurnEventSend to_client = event_send();
  const TurnEventSend send = [&shown,
                              &to_client](const nlohmann::ordered_json& event) -> asio::awaitable<bool> {
    if (const auto type = event.find("type"); type != event.end() && *type == "token")
      shown += event.value("content", std::string()).size();
    const bool sent = co_await to_client(event);
    co_return sent;
  };
  asio::awaitable<std::optional<ServedBy>> asking = run_provider_chain(request, chain, send, answer);
  const std::optional<ServedBy> served = co_await std::move(asking);
  failure_ = answer.failure;
  if (!served) {
    first_token_ms_.reset();
    co_return false;
  }
  write_out_of_credit("");
  reply_ = answer.text;
  provider_served_ = ProviderServed{.usage_model = fmt::format("{}/{}", served->provider_id, served->model),
                                    .streamed = provider_streams(served->provider_type, request.interactive),
                                    .shown = shown};
  co_return true;
}

asio::awaitable<void> SseChatTurn::finish_provider(const ProviderServed& served) {
  if (served.shown < reply_.size()) {
    const std::string tail = reply_.substr(served.shown);
    co_await send_token(tail);
  }
  const json usage = provider_usage_event(
      figures(), served.usage_model, context::estimate_text_tokens(served.usage_model, reply_),
      served.streamed ? first_token_ms_ : std::nullopt, turn_ms(), served.streamed);
  co_await send(usage);
  // The transport sends the end marker after the turn's last event.
  co_await send_done_marker();
  co_await save_turn();
}

}  // namespace sivo::chat

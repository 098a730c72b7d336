#include "chat/turn/session_provider_chain.h"

#include <fmt/format.h>

#include <algorithm>

#include "chat/reply/failure_explanation.h"
#include "chat/turn/off_io.h"
#include "chat/turn/turn_event_objects.h"
#include "chat/turn/turn_usage.h"
#include "core/elapsed_ms.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "core/redact.h"
#include "core/text.h"
#include "lanes/engine_client.h"
#include "providers/model_provider.h"
#include "providers/reply_readers.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr std::chrono::seconds kReadLimit{180};

std::string_view log_prefix(ProviderChainKind kind) {
  return kind == ProviderChainKind::cloud_first ? "[CloudFirst] " : "[Providers] ";
}

std::string source_label(ProviderChainKind kind, bool streamed, std::string_view provider_type) {
  if (kind == ProviderChainKind::cloud_first)
    return fmt::format("{}:{}", streamed ? "cloud-first" : "cloud-first-nonstream", provider_type);
  return fmt::format("{}:{}", streamed ? "provider" : "provider-nonstream", provider_type);
}

// The reasoning a streamed chunk carries apart from its answer text, where the provider kind puts
// it; none when the chunk has none.
std::optional<std::string> stream_reasoning_piece(std::string_view provider_type, const json& chunk) {
  const char* pointer = provider_type == providers::kOpenAiCompat ? "/choices/0/delta/reasoning_content"
                        : provider_type == providers::kAnthropic  ? "/delta/thinking"
                        : provider_type == providers::kOllama     ? "/message/thinking"
                                                                  : nullptr;
  if (!pointer) return std::nullopt;
  const json::json_pointer at(pointer);
  if (!chunk.contains(at) || !chunk.at(at).is_string()) return std::nullopt;
  std::string piece = chunk.at(at).get<std::string>();
  if (piece.empty()) return std::nullopt;
  return piece;
}


}  // namespace

std::optional<std::string> cloud_first_reference(std::string_view agent_model) {
  const std::string value(text::trim(agent_model));
  const std::string lowered = text::ascii_lower(value);
  if (lowered.empty() || lowered == "none" || lowered == "local" || lowered == "off" || lowered == "disabled")
    return std::nullopt;
  if (value.find('/') != std::string::npos) return value;
  const size_t colon = value.find(':');
  if (colon != std::string::npos && colon > 0 && colon + 1 < value.size())
    return value.substr(0, colon) + "/" + value.substr(colon + 1);
  log::out(fmt::format("[CloudFirst] online_model {} is not a provider ref; staying local", value));
  return std::nullopt;
}

std::chrono::seconds first_content_limit(const Env& env, std::chrono::seconds remaining) {
  std::chrono::seconds limit{240};
  if (const std::optional<uint64_t> secs = env::whole_number(env, "SIVO_INTERACTIVE_FIRST_CONTENT_SECS");
      secs && *secs >= 5)
    limit = std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(*secs, 86'400)));
  return std::min(limit, remaining);
}

bool provider_streams(std::string_view provider_type, bool interactive) {
  return interactive && provider_type != "google" && provider_type != "ollama";
}

std::string visible_fallback_text(std::string_view from, std::string_view to,
                                  std::optional<providers::CooldownReason> recorded) {
  if (recorded == providers::CooldownReason::out_of_credit)
    return fmt::format("Cloud model {} has run out of credit - answering with {}.", from, to);
  if (recorded == providers::CooldownReason::rate_limited)
    return fmt::format("Cloud model {} has used up its limit for now - answering with {}.", from, to);
  return fmt::format("Cloud model {} did not answer - answering with {}.", from, to);
}

namespace {

uint64_t ms_since(const Clock& clock, std::chrono::steady_clock::time_point start) {
  return ms_between(start, clock.steady_now());
}

// What one candidate's answer is read with: its provider, its names and the chain's channel.
struct CandidateRead {
  const ProviderChainRequest& request;
  const ProviderChainServices& services;
  const TurnEventSend& send;
  TurnAnswer& answer;
  const providers::ModelProvider& provider;
  const std::string& candidate;  // as the chain names it
  const std::string& label;      // provider id / model
};

// A whole answer, shown as one token event; none (noted) when it holds no text.
asio::awaitable<std::optional<std::string>> read_whole_answer(const CandidateRead& c,
                                                              providers::ProviderResponse& response) {
  Result<json> body = std::unexpected(Error{"not read"});
  co_await run_step_off_io(c.services, [&] { body = providers::read_json_body(response); });
  std::string text = body ? providers::extract_reply_text(c.provider.provider_type, *body) : std::string();
  if (text.empty()) {
    note_failure(c.answer.failure, FailureKind::empty_generation, c.label,
                 "It answered with no text where this API puts the answer.");
    co_return std::nullopt;
  }
  const ordered token = content_event("token", text);
  const bool sent = co_await c.send(token);
  c.answer.streamed = c.answer.streamed || sent;
  c.answer.first_text_ms = ms_since(*c.services.clock, c.request.turn_start);
  co_return text;
}

// A streamed answer, its pieces shown as they arrive (with the prompt progress when asked for);
// before the first text a read waits no longer than the first-content limit allows. None (noted)
// when the candidate was stood down or gave no text.
asio::awaitable<std::optional<std::string>> read_streamed_answer(const CandidateRead& c,
                                                                 providers::ProviderResponse& response) {
  lanes::EngineStreamReader reader(lanes::EngineFraming::either);
  // The pieces of one network chunk in their order: text, or a progress line (`status`).
  struct Piece {
    std::string text;
    bool status = false;
  };
  std::vector<Piece> pieces;
  PromptProgress progress;
  std::string text;
  std::string reasoning;
  bool ended = false;
  bool stood_down = false;
  const auto started = c.services.clock->steady_now();
  const auto on_record = [&](lanes::EngineStreamRecord&& record) {
    if (record.end) {
      ended = true;
      return;
    }
    if (c.request.prompt_progress) {
      if (const auto p = prompt_progress_of(record.record)) {
        if (std::optional<std::string> status = progress.update(p->first, p->second))
          pieces.push_back(Piece{std::move(*status), true});
        return;
      }
    }
    std::optional<std::string> piece =
        providers::extract_stream_delta_text(c.provider.provider_type, record.record);
    if (piece && !piece->empty()) pieces.push_back(Piece{std::move(*piece), false});
    if (std::optional<std::string> thought = stream_reasoning_piece(c.provider.provider_type, record.record))
      reasoning += *thought;
  };
  while (!ended) {
    std::chrono::milliseconds wait = kReadLimit;
    if (text.empty()) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(c.services.clock->steady_now() - started);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(c.request.first_content_limit) - spent;
      if (left <= std::chrono::milliseconds::zero()) {
        stood_down = true;
        break;
      }
      wait = std::min(wait, left);
    }
    std::optional<HttpStream::Event> event;
    co_await run_step_off_io(c.services, [&] { event = response.body->next_within(wait); });
    if (!event) {
      if (text.empty()) continue;  // the limit is checked above
      break;
    }
    const auto* chunk = std::get_if<HttpStream::Chunk>(&*event);
    if (chunk == nullptr) break;
    reader.feed(chunk->bytes, on_record);
    for (Piece& piece : pieces) {
      if (piece.status) {
        const ordered status = content_event("response_status", piece.text);
        co_await c.send(status);
        continue;
      }
      text += piece.text;
      const ordered token = content_event("token", piece.text);
      const bool sent = co_await c.send(token);
      c.answer.streamed = c.answer.streamed || sent;
      if (!c.answer.first_text_ms) c.answer.first_text_ms = ms_since(*c.services.clock, c.request.turn_start);
    }
    pieces.clear();
  }
  if (!stood_down && !ended) reader.finish(on_record);
  for (const Piece& piece : pieces)
    if (!piece.status) text += piece.text;
  if (stood_down) {
    log::out(fmt::format("[FirstContent] {} sent bytes for {}ms and no answer; standing this route down",
                         c.candidate, ms_since(*c.services.clock, started)));
    response.body->cancel();
    note_failure(c.answer.failure, FailureKind::empty_generation, c.label, "It produced no text at all.");
    co_return std::nullopt;
  }
  if (std::optional<std::string> why = empty_answer_reason(text, reasoning)) {
    note_failure(c.answer.failure, FailureKind::empty_generation, c.label, *why);
    co_return std::nullopt;
  }
  co_return text;
}

ServedBy served_by(const std::string& provider_id, const providers::ModelProvider& provider,
                   const std::string& model) {
  ServedBy served;
  served.provider_id = provider_id;
  served.provider_type = provider.provider_type;
  served.model = model;
  // The node's own engines (by type or by their preset id, such as "llama-server" with an
  // OpenAI-compatible type) answer on this machine, not in the cloud.
  served.local_engine =
      providers::is_local_engine_kind(provider.provider_type) || providers::is_local_engine_kind(provider_id);
  return served;
}

}  // namespace

asio::awaitable<std::optional<ServedBy>> run_provider_chain(const ProviderChainRequest& request,
                                                            const ProviderChainServices& services,
                                                            const TurnEventSend& send, TurnAnswer& answer) {
  const std::string_view prefix = log_prefix(request.kind);
  std::vector<providers::ModelProvider> enabled;
  providers::ProviderFallbackMap fallbacks;
  // Without a source no provider is enabled, and the chain ends as an exhausted one.
  const ProviderChainSource* source = services.providers.get();
  if (source != nullptr)
    co_await run_step_off_io(services, [&] { std::tie(enabled, fallbacks) = source->load(); });
  const std::vector<std::string> chain = providers::build_model_fallback_chain(request.reference, fallbacks);
  for (const std::string& candidate : chain) {
    const auto [provider_id, model] = split_provider_model(candidate);
    const std::optional<providers::ModelProvider> provider =
        providers::find_enabled_provider(enabled, provider_id);
    if (!provider) continue;
    if (request.before_candidate) {
      asio::awaitable<bool> asking = request.before_candidate(provider_id);
      const bool go_on = co_await std::move(asking);
      if (!go_on) co_return std::nullopt;
    }
    const bool stream = provider_streams(provider->provider_type, request.interactive);
    const std::string label = provider_id + "/" + model;
    providers::ProviderCallResult result = std::unexpected(providers::ProviderCallError{});
    const json messages = request.messages;
    co_await run_step_off_io(services, [&] { result = source->call(*provider, model, messages, stream); });
    if (!result) {
      log::out(fmt::format("{}{} call failed: {}", prefix, candidate, result.error().display()));
      note_failure(answer.failure, FailureKind::backend_unavailable, label, kNothingCameBackDetail);
      if (services.call_failed) services.call_failed(*provider, result.error());
      continue;
    }
    providers::ProviderResponse& response = *result;
    if (response.status < 200 || response.status > 299) {
      std::string body;
      co_await run_step_off_io(services,
                               [&] { body = providers::read_provider_response_text(response).second; });
      log::out(fmt::format("{}{} returned {}: {}", prefix, candidate, response.status,
                           redact::redacted_first_line(body, 200)));
      note_failure(answer.failure, classify_failure(response.status, body), label,
                   failure_detail(response.status, body));
      continue;
    }
    const CandidateRead read{request, services, send, answer, *provider, candidate, label};
    std::optional<std::string> text;
    if (!stream) {
      text = co_await read_whole_answer(read, response);
    } else if (response.body) {
      text = co_await read_streamed_answer(read, response);
    } else {
      text = std::string();
    }
    if (!text) continue;
    answer.text = std::move(*text);
    answer.answered = true;
    answer.response_model = label;
    answer.source = source_label(request.kind, stream, provider->provider_type);
    if (request.kind == ProviderChainKind::cloud_first)
      log::out(fmt::format("[CloudFirst] served by {} ({})", provider_id, model));
    source->clear_recorded_state(provider_id);
    co_return served_by(provider_id, *provider, model);
  }
  if (request.kind == ProviderChainKind::cloud_first)
    log::out("[CloudFirst] cloud chain exhausted; falling back to local");
  co_return std::nullopt;
}

}  // namespace sivo::chat

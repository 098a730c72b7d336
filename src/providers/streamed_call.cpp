// The streamed Anthropic call and the per-kind delta reader.
#include "providers/streamed_call.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/json_probe.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/stream_decoder.h"
#include "core/text.h"
#include "providers/anthropic_stream.h"
#include "providers/reply_readers.h"

namespace sivo::providers {

using nlohmann::json;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

seconds limit_from(const Env& env, std::string_view name, uint64_t least, uint64_t fallback) {
  const std::optional<uint64_t> n = env::whole_number(env, name);
  return seconds(n && *n >= least ? *n : fallback);
}

int64_t ms(Clock::Duration d) { return duration_cast<milliseconds>(d).count(); }

std::string json_or_null(const std::optional<json>& v) { return v ? dump_json(*v) : std::string("null"); }

}  // namespace

seconds stream_first_byte_limit(const Env& env) {
  return limit_from(env, "SIVO_STREAM_FIRST_BYTE_SECS", 180, 240);
}
seconds stream_idle_limit(const Env& env) { return limit_from(env, "SIVO_STREAM_IDLE_SECS", 30, 180); }

Result<json> call_provider_streamed(ProviderCallContext& ctx, const ModelProvider& provider,
                                    std::string_view model, const json& messages, const json* extra) {
  const auto budget = default_call_budget();
  const std::string label = fmt::format("{}/{}", provider.id, model);
  const seconds first_limit = stream_first_byte_limit(ctx.env);
  const seconds idle_limit = stream_idle_limit(ctx.env);
  std::optional<std::string> last_error;

  for (uint8_t attempt = 1; attempt <= budget.max_attempts; ++attempt) {
    auto called = call_provider(ctx, provider, model, messages, extra, true, budget);
    if (!called) {
      const auto& e = called.error();
      const auto used = budget.attempts_used->load();
      if (e.kind == ProviderErrorKind::TRANSPORT) {
        log::out(fmt::format("[ProviderRetry] provider={} model={} attempt={} reason={} attempts={}/{}",
                             provider.id, model, attempt, provider_error_kind_name(e.kind), used,
                             budget.max_attempts));
        return fail(fmt::format("Provider {} streaming send failed: {}", provider.id, e.display()));
      }
      log::out(
          fmt::format("[ProviderRefusal] provider={} model={} attempt={} reason={} status={} attempts={}/{} "
                      "diagnostic_complete={}",
                      provider.id, model, attempt, provider_error_kind_name(e.kind),
                      e.status ? std::to_string(*e.status) : std::string("none"), used, budget.max_attempts,
                      e.diagnostic_complete));
      return fail(fmt::format("Provider {} refused: {}", provider.id, e.display()));
    }
    ProviderResponse& response = *called;
    log::out(fmt::format("[AnthropicStream] headers model={} attempt={} status={} header_ms={}", label,
                         attempt, response.status, response.header_ms));
    if (response.status < 200 || response.status > 299) {
      auto [failed, body] = read_provider_response_text(response);
      if (failed) body = fmt::format("[failed to read provider response body: {}]", body);
      return fail(fmt::format("Provider {} streaming returned {}: {}", provider.id, response.status,
                              redact::redacted_first_line(body, 200)));
    }

    HttpStream& stream = *response.body;
    AnthropicStreamState state;
    SseDecoder decoder;
    std::vector<SseEvent> events;
    std::string phase = "prefill_first_byte";
    stream.set_idle_timeout(first_limit);
    const auto began = ctx.clock.steady_now();
    auto previous_event = began;
    std::optional<Clock::Duration> first_byte;
    std::optional<AnthropicStreamFailure> failure;

    auto handle_events = [&]() -> bool {
      for (const auto& ev : events) {
        bool content = false;
        if (auto f = apply_anthropic_event(ev.event, ev.data, state, &content)) {
          failure = std::move(f);
          return false;
        }
        auto now = ctx.clock.steady_now();
        auto parsed_type = ev.event;
        if (auto j = parse_json(ev.data);
            j && j->is_object() && j->contains("type") && (*j)["type"].is_string()) {
          parsed_type = (*j)["type"].get<std::string>();
        }
        if (parsed_type != "content_block_delta" && parsed_type != "content_block_start" &&
            parsed_type != "content_block_stop" && parsed_type != "ping") {
          log::out(fmt::format(
              "[AnthropicStream] event={} gap_ms={} first_byte_ms={} total_ms={} stop_reason={} usage={}",
              parsed_type, ms(now - previous_event), first_byte ? ms(*first_byte) : 0, ms(now - began),
              json_or_null(state.stop_reason), json_or_null(state.usage)));
        }
        previous_event = now;
        if (content && phase == "prefill_first_byte") {
          phase = "mid_stream";
          stream.set_idle_timeout(idle_limit);
          ctx.runtime.clear_provider_cooldown(provider.id);
        }
      }
      events.clear();
      return true;
    };

    bool finished = false;
    while (!failure && !finished) {
      auto event = stream.next();
      if (auto* chunk = std::get_if<HttpStream::Chunk>(&event)) {
        if (!first_byte) first_byte = ctx.clock.steady_now() - began;
        decoder.feed(chunk->bytes, events);
        handle_events();
      } else if (auto* error = std::get_if<HttpError>(&event)) {
        auto now = ctx.clock.steady_now();
        if (error->kind == HttpErrorKind::idle_timeout) {
          auto last = stream.last_byte_at();
          auto since = last ? now - *last : now - began;
          const auto limit = phase == "prefill_first_byte" ? first_limit : idle_limit;
          log::out(fmt::format(
              "[AnthropicStream] idle_abort model={} phase={} idle_secs={} since_last_byte_ms={} total_ms={} "
              "stop_reason={} usage={}",
              label, phase, limit.count(), ms(since), ms(now - began), json_or_null(state.stop_reason),
              json_or_null(state.usage)));
          failure = AnthropicStreamFailure{.kind = StreamFailureKind::idle_watchdog,
                                           .phase = phase,
                                           .seconds = static_cast<uint64_t>(limit.count()),
                                           .since_last_byte_ms = static_cast<uint64_t>(ms(since))};
        } else {
          failure = AnthropicStreamFailure{
              .kind = StreamFailureKind::transport, .phase = phase, .message = error->message};
        }
      } else {
        decoder.finish(events);
        handle_events();
        finished = true;
      }
    }

    if (!failure) {
      auto now = ctx.clock.steady_now();
      log::out(
          fmt::format("[AnthropicStream] done model={} total_ms={} first_byte_ms={} stop_reason={} usage={} "
                      "message_stop={}",
                      label, ms(now - began), first_byte ? ms(*first_byte) : 0,
                      json_or_null(state.stop_reason), json_or_null(state.usage), state.message_stop));
      return anthropic_stream_result(state, label);
    }

    const auto used = budget.attempts_used->load();
    const auto delay = used * milliseconds(750);
    const bool retry = (failure->kind == StreamFailureKind::idle_watchdog ||
                        failure->kind == StreamFailureKind::transport) &&
                       phase == "prefill_first_byte" && used < budget.max_attempts &&
                       delay_fits_before_deadline(budget, delay, ctx.clock);
    if (!retry) {
      return fail(fmt::format("Provider {} streaming failed on attempt {}/{}: {}", provider.id, attempt,
                              budget.max_attempts, failure->display()));
    }
    log::out(fmt::format(
        "[ProviderRetry] provider={} model={} attempt={} status=prefill_idle_or_transport delay_ms={}",
        provider.id, model, attempt, ms(delay)));
    last_error = "stream prefill-idle/transport before retry";
    called->body.reset();
    called->slot.release();
    if (!sleep_unless_cancelled(ctx, delay))
      return fail("Provider " + provider.id + " streaming was cancelled");
  }
  if (last_error) return fail(*last_error);
  return fail(fmt::format("Provider {} streaming failed without a captured error", provider.id));
}

Status read_stream_deltas(ProviderResponse& response, std::string_view provider_type,
                          const std::function<void(std::string_view)>& on_delta) {
  if (!response.body) return {};
  const bool ndjson = provider_type == kOllama;
  SseDecoder sse;
  NdjsonDecoder lines;
  std::vector<SseEvent> events;
  std::vector<std::string> records;
  bool done = false;
  // Every token arrives as a small JSON object: the probe reads the delta (and Ollama's "done")
  // straight from the text, and only a chunk it cannot vouch for is parsed in full. Kinds without
  // a delta path yield nothing from a chunk, so their chunks are not parsed at all.
  const char* pointer = stream_delta_pointer(provider_type);
  std::optional<JsonProbe> probe;
  if (pointer) probe.emplace(std::vector<std::string_view>{pointer, "/done"});
  auto deliver = [&](std::string_view data) {
    auto t = text::trim(data);
    if (t == "[DONE]") {
      done = true;
      return;
    }
    if (!probe) return;
    if (probe->read(t)) {
      if (!probe->root_is_object()) return;
      const ProbedValue& delta = probe->value(0);
      if (delta.kind == ProbedValue::Kind::string && !delta.text.empty()) on_delta(delta.text);
      if (ndjson && probe->value(1).kind == ProbedValue::Kind::true_value) done = true;
      return;
    }
    auto parsed = parse_json(t);
    if (!parsed) return;
    if (auto delta = extract_stream_delta_text(provider_type, *parsed)) on_delta(*delta);
    if (ndjson && parsed->is_object()) {
      // Only a boolean true ends the stream; any other "done" value is not an end marker.
      const auto it = parsed->find("done");
      if (it != parsed->end() && it->is_boolean() && it->get<bool>()) done = true;
    }
  };
  auto drain = [&] {
    for (const auto& e : events) {
      if (!done) deliver(e.data);
    }
    for (const auto& r : records) {
      if (!done) deliver(r);
    }
    events.clear();
    records.clear();
  };
  while (!done) {
    auto event = response.body->next();
    if (auto* chunk = std::get_if<HttpStream::Chunk>(&event)) {
      if (ndjson) {
        lines.feed(chunk->bytes, records);
      } else {
        sse.feed(chunk->bytes, events);
      }
      drain();
    } else if (auto* error = std::get_if<HttpError>(&event)) {
      return fail(error->message);
    } else {
      if (ndjson) {
        lines.finish(records);
      } else {
        sse.finish(events);
      }
      drain();
      break;
    }
  }
  return {};
}

}  // namespace sivo::providers

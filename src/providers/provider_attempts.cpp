// Provider attempts of an operator call.
#include "providers/provider_attempts.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "core/redact.h"
#include "core/text.h"
#include "providers/provider_fallbacks.h"
#include "providers/provider_wire.h"
#include "providers/reply_readers.h"
#include "providers/streamed_call.h"
#include "providers/thinking.h"

namespace sivo::providers {

using nlohmann::json;

namespace {

// The operator's reply from a whole answer; none when it holds no assistant content.
std::optional<json> plain_reply(const std::string& provider_part, const std::string& model_part,
                                const std::string& type, const json& answer) {
  std::optional<json> message = provider_reply_message(type, answer);
  if (!message) return std::nullopt;
  json reply = {{"message", std::move(*message)}, {"model", provider_part + "/" + model_part}};
  if (type == kAnthropic)
    reply["stop_reason"] = answer.contains("stop_reason") ? answer["stop_reason"] : json();
  return reply;
}

}  // namespace

ProviderAttemptsOutcome run_provider_attempts(ProviderCallContext& ctx, db::Database& db,
                                              const RequestContext* rctx, std::string_view spec,
                                              const json& body) {
  ProviderAttemptsOutcome out;
  auto record = [&](std::string text) {
    log::out(fmt::format("[OperatorProviderError] {}", text));
    out.last_error = text;
    out.provider_error = std::move(text);
  };
  const auto chain = build_model_fallback_chain(spec, load_provider_fallbacks(db, rctx));
  const json messages = body.is_object() && body.contains("messages") && body["messages"].is_array()
                            ? body["messages"]
                            : json::array();
  std::optional<json> extras;
  if (body.is_object() && body.contains("tools") && body["tools"].is_array() && !body["tools"].empty()) {
    extras = json{{"tools", body["tools"]}};
    if (body.contains("tool_choice")) (*extras)["tool_choice"] = body["tool_choice"];
    (*extras)["thinking_level"] =
        thinking_level_name(resolve_thinking_level(body, &db, rctx, "operator", ctx.scope, ctx.env));
  }
  const json* extra = extras ? &*extras : nullptr;

  for (const auto& candidate : chain) {
    auto [provider_part, model_part] = split_provider_model(candidate);
    auto provider =
        find_enabled_provider(load_model_providers(db, rctx, ctx.env, ctx.main_lane_port), provider_part);
    if (!provider) continue;

    if (provider->provider_type == kAnthropic && anthropic_streaming_enabled(ctx.env)) {
      ProviderCallContext nested{ctx.http,      ctx.runtime,        ctx.env,        ctx.clock, ctx.scope,
                                 ctx.key_vault, ctx.main_lane_port, ctx.turn_gates, ctx.cancel};
      std::optional<Permit> permit;
      if (ctx.scope.provider_call_depth >= 1) {
        nested.scope.provider_call_depth = ctx.scope.provider_call_depth + 1;
      } else {
        permit = take_outbound_slot(ctx, provider_part, model_part);
        nested.scope.provider_call_depth = 1;
      }
      auto streamed = call_provider_streamed(nested, *provider, model_part, messages, extra);
      permit.reset();
      if (streamed) {
        out.reply = std::move(*streamed);
        return out;
      }
      log::out(fmt::format("[OperatorProviderError] {}; falling back to non-streaming provider call",
                           streamed.error().message));
      out.last_error = streamed.error().message;
      out.provider_error = streamed.error().message;
    }

    auto response = await_provider_call(ctx, *provider, model_part, messages, extra, false);
    if (!response) {
      record(fmt::format("Provider {} failed: {}", provider_part, response.error().display()));
      continue;
    }
    auto [failed, text] = read_provider_response_text(*response);
    if (failed) text = fmt::format("[failed to read provider response body: {}]", text);
    const int status = response->status;
    if (status < 200 || status > 299) {
      record(fmt::format("Provider {} returned {}: {}", provider_part, status,
                         redact::redacted_first_line(text, 200)));
      continue;
    }
    auto answer = parse_json(text);
    if (!answer) {
      record(fmt::format("Provider {} returned {} but response JSON could not be parsed ({}): {}",
                         provider_part, status, answer.error().message, response_body_excerpt(text)));
      continue;
    }
    if (auto reply = plain_reply(provider_part, model_part, provider->provider_type, *answer)) {
      out.reply = std::move(reply);
      return out;
    }
    record(fmt::format("Provider {} returned {} with no assistant content: {}", provider_part, status,
                       response_body_excerpt(text)));
  }
  return out;
}

}  // namespace sivo::providers

// Building the HTTP request of each provider kind.
#include "providers/request_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "lanes/engine_client.h"
#include "providers/provider_wire.h"
#include "providers/thinking.h"

namespace sivo::providers {

using nlohmann::json;

namespace {

json messages_of(const json& request) {
  if (request.is_object()) {
    auto it = request.find("messages");
    if (it != request.end() && it->is_array()) return *it;
  }
  return json::array();
}

std::optional<uint64_t> unsigned_at(const json& request, const json::json_pointer& ptr) {
  if (!request.is_object() || !request.contains(ptr)) return std::nullopt;
  const auto& v = request.at(ptr);
  // A whole number that is not negative (JSON built in code holds signed integers).
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

bool has_tools(const json& request) {
  if (!request.is_object()) return false;
  auto it = request.find("tools");
  return it != request.end() && it->is_array() && !it->empty();
}

// The first system message's content (null when there is none); later ones are dropped.
json first_system_content(const json& messages) {
  for (const auto& m : messages) {
    if (m.is_object() && m.value("role", json()) == "system") return m.value("content", json());
  }
  return json();
}

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

json openai_compat_body(std::string_view model, const json& request, bool stream) {
  json body = {{"model", model}, {"messages", messages_of(request)}, {"stream", stream}};
  if (!request.is_object()) return body;
  for (const char* key : {"max_tokens", "temperature", "top_p", "parallel_tool_calls"}) {
    if (request.contains(key)) body[key] = request[key];
  }
  if (!body.contains("max_tokens")) {
    if (auto n = unsigned_at(request, json::json_pointer("/options/num_predict"))) body["max_tokens"] = *n;
  }
  body["messages"] = openai_wire_messages(body["messages"]);
  if (has_tools(request)) {
    body["tools"] = openai_wire_tools(request["tools"]);
    if (request.contains("tool_choice"))
      body["tool_choice"] = openai_wire_tool_choice(request["tool_choice"]);
  }
  return body;
}

json anthropic_body(std::string_view model, const json& request, bool stream, const ProviderCallScope& scope,
                    const Env& env, bool* thinking_out) {
  const json messages = messages_of(request);
  const json system = first_system_content(messages);

  uint64_t requested = 32000;
  if (auto n = unsigned_at(request, json::json_pointer("/max_tokens"))) {
    requested = *n;
  } else if (auto p = unsigned_at(request, json::json_pointer("/options/num_predict"))) {
    requested = *p;
  }
  const uint64_t wanted_tokens = std::max<uint64_t>(requested, 64);
  const uint64_t m = std::clamp<uint64_t>(requested, 64, 32000);
  json body = {{"model", model},
               {"max_tokens", m},
               {"messages", anthropic_wire_messages(messages)},
               {"stream", stream}};

  bool wants_thinking = reasoning_default(env);
  if (request.is_object() && request.contains("think") && request["think"].is_boolean()) {
    wants_thinking = request["think"].get<bool>();
  }
  bool thinking = false;
  if (wants_thinking) {
    auto level = resolve_thinking_level(request, nullptr, nullptr, "operator", scope, env);
    const double factor = level == ThinkingLevel::light    ? 0.25
                          : level == ThinkingLevel::medium ? 0.5
                          : level == ThinkingLevel::high   ? 0.75
                                                           : 1.0;
    const uint64_t reserve = std::min<uint64_t>(m > 2048 ? m - 2048 : 0, 8192);
    uint64_t budget = static_cast<uint64_t>(static_cast<double>(m - reserve) * factor);
    if (auto fixed = env::whole_number(env, "SIVO_THINKING_BUDGET")) budget = *fixed;
    const uint64_t ceiling = std::max<uint64_t>(1024, m > 1024 ? m - 1024 : 0);
    budget = std::clamp<uint64_t>(budget, 1024, ceiling);
    if (budget < wanted_tokens) {
      body["thinking"] = {{"type", "enabled"}, {"budget_tokens", budget}};
      thinking = true;
    }
  }
  if (thinking_out) *thinking_out = thinking;

  if (system.is_string() && !text::trim(system.get_ref<const std::string&>()).empty()) {
    body["system"] =
        json::array({{{"type", "text"}, {"text", system}, {"cache_control", {{"type", "ephemeral"}}}}});
  } else if (system.is_array() && !system.empty()) {
    body["system"] = system;
  }

  if (has_tools(request)) body["tools"] = anthropic_wire_tools(request["tools"]);

  if (request.is_object() && request.contains("tool_choice")) {
    json converted = anthropic_wire_tool_choice(request["tool_choice"]);
    if (thinking && converted.is_object()) {
      auto type = converted.value("type", json());
      if (type == "any" || type == "tool") converted = {{"type", "auto"}};
    }
    body["tool_choice"] = std::move(converted);
  }
  return body;
}

json google_contents(const json& messages) { return google_wire_contents(messages); }

json google_body(const json& request) {
  const json choice = request.is_object() ? request.value("tool_choice", json()) : json();
  return google_wire_body(messages_of(request), has_tools(request) ? request["tools"] : json::array(),
                          choice);
}

json ollama_body(std::string_view model, const json& request, bool stream, const Env& env) {
  json body = {{"model", model},
               {"messages", ollama_wire_messages(messages_of(request))},
               {"stream", stream},
               {"think", false}};
  // The wire has no tool choice: a request that wants no call offers no tools.
  if (has_tools(request) &&
      read_wire_tool_choice(request.value("tool_choice", json())).kind != WireToolChoice::Kind::none)
    body["tools"] = openai_wire_tools(request["tools"]);
  auto num_ctx = ollama_num_ctx_override(env);
  auto num_predict = ollama_num_predict_override(env);
  if (num_ctx || num_predict) {
    json options = json::object();
    if (num_ctx) options["num_ctx"] = *num_ctx;
    if (num_predict) options["num_predict"] = *num_predict;
    body["options"] = std::move(options);
  }
  return body;
}

std::string provider_request_url(const ModelProvider& provider, std::string_view model, bool stream) {
  const auto& type = provider.provider_type;
  if (type == kAnthropic) return fmt::format("{}/messages", trim_trailing_slashes(provider.api_url));
  if (type == kGoogle) {
    // Streaming asks for server-sent events; without alt=sse the service sends one long JSON array.
    return stream ? fmt::format("{}/models/{}:streamGenerateContent?alt=sse", provider.api_url, model)
                  : fmt::format("{}/models/{}:generateContent", provider.api_url, model);
  }
  if (type == kOllama)
    return fmt::format("{}{}", provider.api_url, lanes::engine_chat_path(lanes::EngineDialect::ollama));
  return fmt::format("{}/chat/completions", provider.api_url);
}

void apply_provider_auth_headers(HttpRequest& request, const ModelProvider& provider,
                                 std::string_view api_key) {
  const auto& type = provider.provider_type;
  const std::string key(api_key);
  if (type == kOpenAiCompat) {
    if (!key.empty()) request.headers.emplace_back("Authorization", "Bearer " + key);
  } else if (type == kAnthropic) {
    request.headers.emplace_back("x-api-key", key);
    request.headers.emplace_back("anthropic-version", "2023-06-01");
  } else if (type == kGoogle) {
    if (!key.empty()) request.headers.emplace_back("x-goog-api-key", key);
  }
}

HttpRequest build_provider_request(const ModelProvider& provider, std::string_view api_key,
                                   std::string_view model, const json& request, bool stream,
                                   const ProviderCallScope& scope, const Env& env) {
  json body;
  const auto& type = provider.provider_type;
  if (type == kAnthropic) {
    if (request.is_object() && request.contains("tools") && !anthropic_streaming_enabled(env)) stream = false;
    body = anthropic_body(model, request, stream, scope, env);
  } else if (type == kGoogle) {
    body = google_body(request);
  } else if (type == kOllama) {
    body = ollama_body(model, request, stream, env);
  } else {
    body = openai_compat_body(model, request, stream);
  }
  HttpRequest out;
  out.method = "POST";
  out.url = provider_request_url(provider, model, stream);
  out.headers.emplace_back("Content-Type", "application/json");
  out.body = dump_json(body);
  out.total_timeout = kProviderRequestTimeout;
  apply_provider_auth_headers(out, provider, api_key);
  return out;
}

}  // namespace sivo::providers

// Provider requests: the neutral chat request ({"messages", "stream", options...}) turned into the
// HTTP request of one provider kind (OpenAI-compatible, Anthropic, Google, Ollama) with its URL,
// JSON body, authentication headers and time-out.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/env.h"
#include "core/http_client.h"
#include "providers/call_scope.h"
#include "providers/model_provider.h"

namespace sivo::providers {

// Every provider request may take this long in all.
inline constexpr std::chrono::seconds kProviderRequestTimeout{1800};

// For the four kinds only (the call runner refuses the others before building). `api_key` is the
// key to send, from `usable_api_key` (the record's own key may be sealed). A URL that does not
// parse is carried as it is; the client reports it as a transport error when sending.
HttpRequest build_provider_request(const ModelProvider& provider, std::string_view api_key, std::string_view model,
                                   const nlohmann::json& request, bool stream, const ProviderCallScope& scope,
                                   const Env& env);

// With the key to send: openai-compat: "Authorization: Bearer <key>" when the key is non-empty;
// anthropic: "x-api-key" (also when empty) and "anthropic-version"; google: "x-goog-api-key" when
// the key is non-empty (kept out of the URL, where it would reach logs and proxies); ollama: none.
void apply_provider_auth_headers(HttpRequest& request, const ModelProvider& provider, std::string_view api_key);

// The bodies, exposed for the tests and the provider test route.
nlohmann::json openai_compat_body(std::string_view model, const nlohmann::json& request, bool stream);
// `stream` is the flag after the Anthropic switch; `thinking` tells whether the body asked for
// extended thinking.
nlohmann::json anthropic_body(std::string_view model, const nlohmann::json& request, bool stream,
                              const ProviderCallScope& scope, const Env& env, bool* thinking = nullptr);
nlohmann::json google_contents(const nlohmann::json& messages);
nlohmann::json google_body(const nlohmann::json& request);
nlohmann::json ollama_body(std::string_view model, const nlohmann::json& request, bool stream,
                           const Env& env);

// The URL of one request (Google's without its key).
std::string provider_request_url(const ModelProvider& provider, std::string_view model, bool stream);

}  // namespace sivo::providers

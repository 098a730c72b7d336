// The operator model call.
#include "operator/model/operator_model_call.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/log.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "providers/call_switches.h"
#include "providers/provider_attempts.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {

constexpr std::string_view kNoLocalEndpoint = "No compatible local model endpoint available";
constexpr std::string_view kCancelled = "build cancelled by the user";

bool is_local_engine_id(std::string_view provider_part) {
  return provider_part == "ollama" || provider_part == "llama-server";
}

bool cancelled(const OperatorCallServices& s) {
  return s.request && s.request->cancel && s.request->cancel->is_cancelled();
}

std::string no_model_configured() {
  return fmt::format(
      "No {} model is configured right now. Open Models: dashboard.html?tab=models or Agents: "
      "dashboard.html?tab=agents to choose a healthy model.",
      "Operator");
}

// The settings that name the models tried after the call's own model failed, in this order.
constexpr std::string_view kFallbackSettings[] = {"operator_model", "active_model", "lightweight_model",
                                                  "support_model"};

}  // namespace

std::string OperatorCallPorts::default_model() { return {}; }
std::optional<Result<json>> OperatorCallPorts::call_traced(const json&, uint16_t) { return std::nullopt; }
std::optional<json> OperatorCallPorts::local_route(OperatorCallRoute&, const json&, uint16_t) {
  return std::nullopt;
}

namespace {

Result<json> try_fallback_models(OperatorCallServices& s, const OperatorCallRoute& route,
                                 const std::string& detail, const json& body, uint16_t lane_port) {
  std::vector<std::optional<std::string>> settings;
  for (auto key : kFallbackSettings) settings.push_back(db::get_setting(s.db, nullptr, kOwnerAccountId, key));
  const bool debug = providers::operator_debug_enabled(s.provider.env);
  for (const auto& fallback : operator_fallback_models(route.model_spec, settings)) {
    if (cancelled(s)) return fail(std::string(kCancelled));
    if (debug) {
      log::out(fmt::format("[OperatorDebug] Model `{}` failed ({}); trying fallback `{}`", route.model_spec,
                           detail, fallback));
    }
    json nested = body;
    if (nested.is_object()) {
      nested["model"] = fallback;
      nested["_model_fallback_attempt"] = true;
    }
    std::optional<Result<json>> traced = s.ports.call_traced(nested, lane_port);
    if (!traced) break;
    Result<json>& reply = *traced;
    if (reply) {
      if (reply->is_object() && !reply->contains("model")) (*reply)["model"] = fallback;
      return reply;
    }
    if (debug)
      log::out(fmt::format("[OperatorDebug] Fallback model `{}` also failed: {}", fallback,
                           reply.error().message));
  }
  return fail(operator_call_final_error(route, detail));
}

}  // namespace

std::string resolve_operator_request_model(const json& body, std::string_view default_model,
                                           const providers::ProviderCallScope& scope) {
  std::string body_model;
  if (body.is_object() && body.contains("model") && body["model"].is_string()) {
    body_model = std::string(text::trim(body["model"].get_ref<const std::string&>()));
  }
  if (auto enforced = providers::enforced_operator_model(scope)) {
    if (!body_model.empty() && body_model != *enforced) {
      log::out(fmt::format("[OperatorModelEnforce] selected_model={} overriding body_model={}", *enforced,
                           body_model));
    }
    return *enforced;
  }
  if (!body_model.empty()) return body_model;
  return std::string(default_model);
}

OperatorCallRoute plan_operator_call_route(std::string_view spec, std::string_view default_model,
                                           const std::vector<providers::ModelProvider>& providers,
                                           const std::optional<std::string>& enforced_model,
                                           const json& body) {
  OperatorCallRoute r;
  r.model_spec = std::string(spec);
  std::tie(r.provider_part, r.model_part) = split_provider_model(spec);
  r.has_slash = spec.find('/') != std::string_view::npos;
  if (r.has_slash)
    r.provider_found = providers::find_enabled_provider(providers, r.provider_part).has_value();

  if (!r.model_part.empty() && (!r.has_slash || is_local_engine_id(r.provider_part))) {
    r.local_model = r.model_part;
  } else if (!r.has_slash && !text::trim(spec).empty()) {
    r.local_model = std::string(text::trim(spec));
  } else {
    r.local_model = std::string(default_model);
  }

  const bool ollama_tag = r.local_model.find(':') != std::string::npos && !r.local_model.ends_with(".gguf");
  r.wants_ollama = (r.has_slash && r.provider_part == "ollama") || (ollama_tag && !r.provider_found);

  r.fallback_attempt = body.is_object() && body.contains("_model_fallback_attempt") &&
                       body["_model_fallback_attempt"].is_boolean() &&
                       body["_model_fallback_attempt"].get<bool>();

  r.strict_model = r.has_slash && !spec.ends_with(".gguf") && !is_local_engine_id(r.provider_part) &&
                   ((enforced_model && *enforced_model == spec) || r.provider_found);
  return r;
}

std::string operator_call_detail(const OperatorCallRoute& route) {
  const std::string local = route.last_error.empty() ? std::string(kNoLocalEndpoint) : route.last_error;
  if (!route.provider_error) return local;
  if (*route.provider_error == local) return *route.provider_error;
  return fmt::format("{}; local fallback result: {}", *route.provider_error, local);
}

std::vector<std::string> operator_fallback_models(std::string_view spec,
                                                  const std::vector<std::optional<std::string>>& settings) {
  const std::string own = strip_engine_prefix(spec);
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const auto& value : settings) {
    if (!value) continue;
    const std::string model(text::trim(*value));
    if (model.empty()) continue;
    const std::string bare = strip_engine_prefix(model);
    if (bare.empty() || bare == own || !taken.insert(bare).second) continue;
    out.push_back(model);
  }
  return out;
}

std::string operator_call_final_error(const OperatorCallRoute& route, std::string_view detail) {
  const std::string_view spec = route.model_spec;
  if (!route.local_model.ends_with(".gguf") && route.provider_part != "llama-server" &&
      !spec.starts_with("llama-server/")) {
    return providers::operator_model_unavailable_message(spec, detail);
  }
  const std::string lower = text::ascii_lower(detail);
  for (std::string_view word : {"timed out", "timeout", "recovering", "connection refused"}) {
    if (lower.find(word) != std::string::npos) {
      return fmt::format(
          "The local model lane for {} is recovering. Please try again in a moment. Detail: {}", spec,
          detail);
    }
  }
  return fmt::format("Model {} failed: {}", spec, detail);
}

std::string operator_strict_refusal(const OperatorCallRoute& route) {
  const std::string detail =
      route.last_error.empty()
          ? fmt::format("Provider '{}' for selected model '{}' was not found or is disabled",
                        route.provider_part, route.model_spec)
          : route.last_error;
  return providers::operator_model_unavailable_message(
      route.model_spec, fmt::format("{}. Refusing to run a different model.", detail));
}

Result<json> call_operator_model(OperatorCallServices& s, const json& body, uint16_t lane_port) {
  OperatorModelCallMark mark(s.activity, s.provider.clock);

  const std::string default_model = s.ports.default_model();
  const std::string spec = resolve_operator_request_model(body, default_model, s.provider.scope);
  if (text::trim(spec).empty()) return fail(no_model_configured());

  const bool has_slash = spec.find('/') != std::string::npos;
  const auto providers =
      has_slash ? providers::load_model_providers(s.db, s.request, s.provider.env, s.provider.main_lane_port)
                : std::vector<providers::ModelProvider>{};
  OperatorCallRoute route = plan_operator_call_route(
      spec, default_model, providers, providers::enforced_operator_model(s.provider.scope), body);

  if (route.has_slash) {
    if (cancelled(s)) return fail(std::string(kCancelled));
    auto attempts = providers::run_provider_attempts(s.provider, s.db, s.request, spec, body);
    if (attempts.reply) return std::move(*attempts.reply);
    if (!attempts.last_error.empty()) route.last_error = attempts.last_error;
    if (attempts.provider_error) route.provider_error = attempts.provider_error;
    if (route.strict_model) return fail(operator_strict_refusal(route));
  }

  if (cancelled(s)) return fail(std::string(kCancelled));
  if (auto reply = s.ports.local_route(route, body, lane_port)) return std::move(*reply);

  const std::string detail = operator_call_detail(route);
  if (route.fallback_attempt || route.strict_model) return fail(operator_call_final_error(route, detail));
  return try_fallback_models(s, route, detail, body, lane_port);
}

}  // namespace sivo::operator_

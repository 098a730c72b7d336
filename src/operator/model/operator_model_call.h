// The operator model call: the one road by which operator components reach a language model. It
// resolves the model (the run's enforced model, the request's model, the operator's default),
// tries a "provider/model" spec through its provider and fallback chain, then the local lanes,
// then the other models the settings name (each as a nested traced call), and answers one reply
// value or one user-facing error text. Blocking: callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_context.h"
#include "core/result.h"
#include "operator/model/operator_model_activity.h"
#include "providers/call_runner.h"
#include "providers/model_provider.h"

namespace sivo::db {
class Database;
}

namespace sivo::operator_ {

// The working values of one call; they live for the call only.
struct OperatorCallRoute {
  std::string model_spec;
  std::string provider_part;
  std::string model_part;
  std::string local_model;  // the model name the local lanes receive
  bool has_slash = false;
  bool provider_found = false;  // an enabled provider has the provider part as its id
  bool wants_ollama = false;    // the local request goes to Ollama's native chat API
  bool fallback_attempt = false;
  bool strict_model = false;  // a configured provider's model that must not be replaced
  std::string last_error;
  std::optional<std::string> provider_error;
};

// Where one operator model call goes besides the providers. The plain answers are a call that
// has none of them: no default model, no fallback model tried, no local lane reached.
class OperatorCallPorts {
 public:
  virtual ~OperatorCallPorts() = default;
  // The default model when the run enforces none and the body names none.
  virtual std::string default_model();
  // A nested traced call (the fallback models go through it, so every attempt is traced); none:
  // no fallback model is tried.
  virtual std::optional<Result<nlohmann::json>> call_traced(const nlohmann::json& body, uint16_t lane_port);
  // The local route (request preparation, lane choice and the lane request): a reply, or nothing
  // after recording the failure of each lane it tried in `route.last_error`.
  virtual std::optional<nlohmann::json> local_route(OperatorCallRoute& route, const nlohmann::json& body,
                                                    uint16_t lane_port);
};

// What one operator model call runs with. `provider` carries the HTTP client, the provider runtime
// (outbound limit, cool-downs), the environment, the clock and the task's scope (the run's
// enforced model among it); `activity` counts the call (the operator state's, in the node).
struct OperatorCallServices {
  providers::ProviderCallContext& provider;
  OperatorModelActivity& activity;
  db::Database& db;
  const RequestContext* request = nullptr;
  // The default model, the nested traced call and the local lanes (LocalLanePorts in
  // operator/model/operator_local_route.h reaches the lanes).
  OperatorCallPorts& ports;
};

// The body's trimmed "model", unless the run enforces a model: then that one wins, and a
// different non-empty body model is logged as overridden. Empty body model: `default_model`.
std::string resolve_operator_request_model(const nlohmann::json& body, std::string_view default_model,
                                           const providers::ProviderCallScope& scope);

// The route decision for a resolved, non-blank model name (it is not trimmed further).
// `providers` is the loaded provider list; it is consulted only when the name holds a "/".
OperatorCallRoute plan_operator_call_route(std::string_view spec, std::string_view default_model,
                                           const std::vector<providers::ModelProvider>& providers,
                                           const std::optional<std::string>& enforced_model,
                                           const nlohmann::json& body);

// The detail of a failed local route, with the provider failure in front when it differs.
std::string operator_call_detail(const OperatorCallRoute& route);

// The other models worth trying after `spec` failed, from the settings operator_model,
// active_model, lightweight_model and support_model in that order: trimmed, blank ones and the
// spec's own model (engine prefix aside) left out, each model once.
std::vector<std::string> operator_fallback_models(std::string_view spec,
                                                  const std::vector<std::optional<std::string>>& settings);

// The error of a call whose every route failed, by the kind of model and the detail.
std::string operator_call_final_error(const OperatorCallRoute& route, std::string_view detail);
// The error of a strict model whose provider attempts are exhausted.
std::string operator_strict_refusal(const OperatorCallRoute& route);

// The whole call. The activity counters are balanced however it ends.
Result<nlohmann::json> call_operator_model(OperatorCallServices& services, const nlohmann::json& body,
                                           uint16_t lane_port);

}  // namespace sivo::operator_

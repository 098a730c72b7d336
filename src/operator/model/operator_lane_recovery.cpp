#include "operator/model/operator_lane_recovery.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/env_table.h"
#include "core/json.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "lanes/engine_client.h"
#include "lanes/lane_api_keys.h"
#include "providers/ollama_ports.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 2s;
constexpr auto kProbeGap = 1s;

// True when the lane's /v1/models lists the model (by `id`, else `model`).
bool lane_serves(LaneRecoveryServices& s, uint16_t port, const std::string& wanted) {
  HttpRequest request;
  request.url = (s.base_url ? s.base_url(port) : providers::loopback_base_url(port)) + "/v1/models";
  request.connect_timeout = kProbeTimeout;
  request.total_timeout = kProbeTimeout;
  request.headers = lanes::lane_auth_headers_for_url(s.api_keys, providers::loopback_base_url(port));
  auto answer = s.http.fetch(std::move(request));
  if (!answer || answer->head.status < 200 || answer->head.status > 299) return false;
  auto parsed = parse_json(answer->body);
  if (!parsed || !parsed->is_object()) return false;
  auto data = parsed->find("data");
  if (data == parsed->end() || !data->is_array()) return false;
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end()) id = entry.find("model");
    if (id != entry.end() && id->is_string() && strip_engine_prefix(id->get<std::string>()) == wanted) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::chrono::seconds operator_lane_recovery_wait(const Env& env) {
  // An unsigned setting: a negative number does not read and keeps the default.
  if (auto v = env::trimmed(env, "SIVO_OPERATOR_LANE_RECOVERY_WAIT_SECS"); v && v->starts_with('-'))
    return 180s;
  return env::seconds(env, "SIVO_OPERATOR_LANE_RECOVERY_WAIT_SECS");
}

std::optional<std::string> wait_for_operator_lane_recovery(LaneRecoveryServices& s, std::string_view model,
                                                           std::string_view reason, std::string_view error,
                                                           uint16_t port) {
  const auto wait = operator_lane_recovery_wait(s.env);
  log::out(
      fmt::format("[OperatorLlamaRecovery] port {} local lane interrupted ({}); restart requested/killed={}; "
                  "waiting up to {}s "
                  "for recovery",
                  port, reason, 0, wait.count()));
  const std::string wanted = strip_engine_prefix(model);
  const auto deadline = s.clock.steady_now() + wait;
  uint64_t probes = 0;
  while (s.clock.steady_now() <= deadline) {
    ++probes;
    if (lane_serves(s, port, wanted)) {
      if (s.lane_windows) s.lane_windows->remove(port);
      log::out(fmt::format("[OperatorLlamaRecovery] port {} recovered and serves {} after {} probe(s)", port,
                           model, probes));
      return std::nullopt;
    }
    s.clock.sleep_for(kProbeGap);
  }
  return fmt::format(
      "OpenAI-compatible endpoint on port {} failed during {}: {}. local llama-server lane on port {} did "
      "not "
      "recover within {}s after {}; completed work, if any, was preserved and the operator reported this "
      "failure "
      "instead of silently waiting",
      port, reason, error, port, wait.count(), reason);
}

}  // namespace sivo::operator_

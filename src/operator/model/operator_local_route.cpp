// The local route of an operator model call.
#include "operator/model/operator_local_route.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "lanes/engine_client.h"
#include "lanes/lane_api_keys.h"
#include "lanes/ollama_port_list.h"
#include "operator/model/ollama_lane_request.h"
#include "operator/model/openai_lane_request.h"
#include "providers/call_switches.h"
#include "providers/ollama_ports.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {

constexpr std::chrono::seconds kProbeTimeout{2};

bool is_ollama_port(uint16_t port) {
  return std::find(lanes::kOllamaPorts.begin(), lanes::kOllamaPorts.end(), port) != lanes::kOllamaPorts.end();
}

std::string port_list(const std::vector<uint16_t>& ports) {
  std::string out = "[";
  for (size_t i = 0; i < ports.size(); ++i) out += (i ? ", " : "") + std::to_string(ports[i]);
  return out + "]";
}

bool probe_path(OperatorLaneServices& s, uint16_t port, std::string_view path) {
  HttpRequest request;
  request.url = s.url(port, path);
  request.connect_timeout = kProbeTimeout;
  request.total_timeout = kProbeTimeout;
  request.cancel = s.cancel_token();
  request.headers = lanes::lane_auth_headers_for_url(s.api_keys, providers::loopback_base_url(port));
  auto answer = s.http.fetch(std::move(request));
  return answer && answer->head.status >= 200 && answer->head.status <= 299;
}

// The sources of the route's services with the lane's real window probed from the lane (and
// kept in the window cache) where they give none.
class ProbedLaneWindow final : public OperatorLocalSources {
 public:
  ProbedLaneWindow(OperatorLaneServices& s, std::shared_ptr<const OperatorLocalSources> inner)
      : s_(s), inner_(std::move(inner)) {}
  std::vector<context::GpuMemory> gpus() const override {
    return inner_ ? inner_->gpus() : std::vector<context::GpuMemory>{};
  }
  std::optional<context::ContextSettings> operator_context_settings() const override {
    return inner_ ? inner_->operator_context_settings() : std::nullopt;
  }
  bool has_lane_window() const override { return true; }
  std::optional<uint32_t> lane_window(uint16_t port) const override {
    return lanes::probe_lane_context_window(s_.http, s_.api_keys, *s_.lane_windows, port);
  }

 private:
  OperatorLaneServices& s_;
  std::shared_ptr<const OperatorLocalSources> inner_;
};

}  // namespace

std::vector<uint16_t> operator_candidate_ports(bool ollama, uint16_t operator_lane_port, uint16_t lane_port,
                                               std::string_view local_model, std::optional<uint16_t> resolved,
                                               const Env& env) {
  if (ollama) return providers::ollama_port_order(local_model, resolved, env);
  std::vector<uint16_t> ports{operator_lane_port};
  if (lane_port != operator_lane_port) ports.push_back(lane_port);
  return ports;
}

bool probe_operator_port(OperatorLaneServices& s, uint16_t port) {
  return probe_path(s, port, is_ollama_port(port) ? "/api/tags" : "/v1/models");
}

OperatorLaneChoice choose_operator_lanes(OperatorLaneServices& s, const OperatorCallRoute& route,
                                         uint16_t lane_port) {
  OperatorLaneChoice choice;
  choice.ollama = route.wants_ollama;
  std::optional<uint16_t> resolved;
  if (choice.ollama) {
    providers::OllamaReach reach{s.http, [&s](uint16_t port) { return s.url(port, ""); }};
    resolved = providers::resolve_ollama_port(reach, s.env, route.local_model, s.gpu_pin);
  }
  const auto candidates = operator_candidate_ports(choice.ollama, s.operator_lane_port, lane_port,
                                                   route.local_model, resolved, s.env);
  for (uint16_t port : candidates) {
    if (std::find(choice.ports.begin(), choice.ports.end(), port) != choice.ports.end()) continue;
    if (probe_operator_port(s, port)) choice.ports.push_back(port);
  }
  if (choice.ports.empty()) {
    if (choice.ollama) {
      if (probe_path(s, lane_port, "/v1/models")) {
        log::out(
            fmt::format("[OperatorModelSelect] '{}' is an Ollama tag but no Ollama lane is alive here - "
                        "running on the app's "
                        "lane {}",
                        route.local_model, lane_port));
        choice.ollama = false;
        choice.ports = {lane_port};
      } else {
        choice.ports = {lanes::kOllamaDefaultPort};
      }
    } else {
      choice.ports = {lane_port};
    }
  }
  if (providers::operator_debug_enabled(s.env))
    log::out(fmt::format("[OperatorDebug] Alive ports: {}", port_list(choice.ports)));
  return choice;
}

std::optional<json> run_operator_local_route(OperatorLaneServices& s, OperatorCallRoute& route,
                                             const json& body, uint16_t lane_port) {
  OperatorLocalRequestServices prepare = s.prepare;
  if (!(prepare.sources && prepare.sources->has_lane_window()) && s.lane_windows)
    prepare.sources = std::make_shared<ProbedLaneWindow>(s, prepare.sources);
  const PreparedLocalRequest prepared = prepare_local_operator_request(
      prepare, route.model_spec, route.local_model, route.wants_ollama, body, lane_port);
  const OperatorLaneChoice choice = choose_operator_lanes(s, route, lane_port);
  for (uint16_t port : choice.ports) {
    auto reply = choice.ollama ? request_ollama_lane(s, route, prepared.body, port)
                               : request_openai_lane(s, route, prepared.body, port);
    if (reply) return reply;
  }
  return std::nullopt;
}

}  // namespace sivo::operator_

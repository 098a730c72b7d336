#include "api/models/lane_status.h"

#include <nlohmann/json.hpp>

#include "api/models/off_io.h"
#include "core/json_depth.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "http/async_fetch.h"
#include "lanes/engine_client.h"
#include "lanes/lane_probes.h"
#include "lanes/slot_lease.h"

namespace sivo::api::models {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

}  // namespace

asio::awaitable<std::optional<json>> lane_get_json(HttpClient& client, const lanes::LaneApiKeys& keys,
                                                   uint16_t port, std::string path) {
  HttpRequest request = lanes::lane_get_request(&keys, port, path, std::chrono::seconds(2));
  auto answer = co_await http::fetch_awaitable(client, std::move(request));
  if (!answer || answer->head.status < 200 || answer->head.status > 299) co_return std::nullopt;
  json body = parse_json_or_discarded(answer->body);
  if (body.is_discarded()) co_return std::nullopt;
  co_return body;
}

std::optional<std::string> first_model_id_of_listing(const json& body) {
  if (!body.is_object()) return std::nullopt;
  const json* list = nullptr;
  for (const char* key : {"models", "data"})
    if (auto it = body.find(key); it != body.end() && it->is_array() && !it->empty()) {
      list = &*it;
      break;
    }
  if (!list || !(*list)[0].is_object()) return std::nullopt;
  const json& first = (*list)[0];
  for (const char* key : {"model", "name", "id"})
    if (auto it = first.find(key); it != first.end())
      return it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  return std::nullopt;
}

namespace {

asio::awaitable<std::optional<std::string>> first_listed_model_id(HttpClient& client,
                                                                  const lanes::LaneApiKeys& keys,
                                                                  uint16_t port) {
  auto body = co_await lane_get_json(client, keys, port, "/v1/models");
  co_return body ? first_model_id_of_listing(*body) : std::nullopt;
}

}  // namespace

LaneRuntimeSnapshot take_lane_runtime_snapshot(const lanes::LaneApiKeys& keys, lanes::PortHolds& holds,
                                               uint16_t llama_port, uint16_t operator_llama_port) {
  LaneRuntimeSnapshot s;
  s.main_lane_healthy = llama_port != 0 && lanes::probe_loopback_health(keys, holds, llama_port);
  s.operator_lane_healthy =
      operator_llama_port == llama_port
          ? s.main_lane_healthy
          : operator_llama_port != 0 && lanes::probe_loopback_health(keys, holds, operator_llama_port);
  s.operator_port_in_use =
      operator_llama_port == llama_port || s.operator_lane_healthy ? operator_llama_port : llama_port;
  return s;
}

asio::awaitable<LaneRuntimeSnapshot> lane_runtime_snapshot(const LaneReadingDeps& lanes) {
  const uint16_t main = lanes.main_lane_port, op = lanes.operator_lane_port;
  // Named: g++ 12 destroys a temporary argument of an awaited call twice, and this one holds a
  // share of the lane records.
  auto probe = [keys = lanes.api_keys, holds = lanes.port_holds, main, op] {
    return take_lane_runtime_snapshot(*keys, *holds, main, op);
  };
  // A port that refused a connection lately is not probed again until its cool-down ends: when no
  // port is left to probe, the snapshot needs no socket and no pool thread.
  // Both lanes then count as down, and the main lane stands in for the operator's.
  const LaneRuntimeSnapshot unprobed{main, false, false};
  const auto now = lanes.clock->steady_now();
  const auto cooling = [&](uint16_t port) {
    return port == 0 || lanes.port_holds->probe_refused_cooling(port, now);
  };
  if (cooling(main) && (op == main || cooling(op))) co_return unprobed;
  co_return co_await off_io(lanes.blocking_pool, std::move(probe), unprobed);
}

asio::awaitable<bool> lane_health_off_io(const LaneReadingDeps& lanes, uint16_t port) {
  if (port == 0 || lanes.port_holds->probe_refused_cooling(port, lanes.clock->steady_now())) co_return false;
  auto probe = [keys = lanes.api_keys, holds = lanes.port_holds, port] {
    return lanes::probe_loopback_health(*keys, *holds, port);
  };
  co_return co_await off_io(lanes.blocking_pool, std::move(probe), false);
}

ModelRuntime resolve_model_runtime(std::string_view model, uint16_t default_port, bool healthy,
                                   uint16_t llama_port, const OllamaFacts* ollama) {
  if (text::trim(model).empty() || !is_ollama_model_name(model))
    return ModelRuntime{"llama-server", default_port, healthy, healthy};
  ModelRuntime rt{"ollama", llama_port, false, false};
  if (!ollama) return rt;
  const std::string name = strip_engine_prefix(model);
  // The listed name matches the model as written or without its engine prefix.
  std::string bare(text::trim(model));
  if (text::ascii_lower(bare).starts_with("ollama/")) bare = std::string(text::trim(bare.substr(7)));
  std::optional<uint16_t> found;
  for (const auto& [port, names] : ollama->listed) {
    for (const auto& listed : names)
      if (model_ids_match(listed, model) || model_ids_match(listed, bare)) {
        found = port;
        break;
      }
    if (found) break;
  }
  const auto loaded = name.empty() ? ollama->loaded.end() : ollama->loaded.find(name);
  rt.loaded = loaded != ollama->loaded.end();
  rt.port = rt.loaded ? loaded->second.port : found.value_or(llama_port);
  rt.healthy = found.has_value();
  return rt;
}

asio::awaitable<std::optional<std::string>> lane_loaded_model(const LaneReadingDeps& lanes,
                                                              HttpClient& client, uint16_t port) {
  const Clock& clock = *lanes.clock;
  const auto cached =
      lanes.loaded_model_cache.read([&](const auto& cache) -> std::optional<std::optional<std::string>> {
        auto it = cache.find(port);
        if (it == cache.end() || clock.steady_now() - it->second.first >= kLoadedModelCacheTtl)
          return std::nullopt;
        return it->second.second;
      });
  if (cached) co_return *cached;

  std::optional<std::string> outcome;
  const std::optional<json> props = co_await lane_get_json(client, *lanes.api_keys, port, "/props");
  if (props) {
    outcome = lanes::lane_model_path_from_props(*props);
    if (!outcome) outcome = co_await first_listed_model_id(client, *lanes.api_keys, port);
  }
  lanes.loaded_model_cache.write([&](auto& cache) { cache[port] = {clock.steady_now(), outcome}; });
  co_return outcome;
}

}  // namespace sivo::api::models

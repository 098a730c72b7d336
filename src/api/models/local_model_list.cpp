#include "api/models/local_model_list.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "api/common/route_access.h"
#include "api/common/route_deps.h"
#include "api/models/lane_status.h"
#include "api/models/off_io.h"
#include "api/models/route_lanes.h"
#include "core/json.h"
#include "core/text.h"
#include "lanes/engine_client.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::optional<json> body_json(const std::expected<HttpResponse, HttpError>& answer) {
  if (!answer) return std::nullopt;
  auto doc = parse_json(answer->body);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

json collect_local_model_list(const LocalModelListInputs& in) {
  json models = json::array();
  std::set<std::string> seen;
  if (in.http) {
    for (uint16_t port : in.ollama_ports) {
      // The status is not looked at; our lane key is never sent to a server we did not start.
      const auto body = body_json(in.http->fetch(lanes::lane_get_request(nullptr, port, "/api/tags", 3s)));
      if (!body || !body->is_object() || !body->contains("models") || !(*body)["models"].is_array()) continue;
      for (json element : (*body)["models"]) {
        const std::string id =
            element.is_object() && element.contains("name") && element["name"].is_string() ? element["name"].get<std::string>() : "";
        if (id.empty() || !seen.insert(id).second) continue;
        if (element.is_object()) element["port"] = port;
        models.push_back(std::move(element));
      }
    }
    std::vector<uint16_t> lane_ports{in.main_port, in.operator_port_in_use};
    if (in.operator_port != in.main_port) lane_ports.push_back(in.operator_port);
    std::sort(lane_ports.begin(), lane_ports.end());
    lane_ports.erase(std::unique(lane_ports.begin(), lane_ports.end()), lane_ports.end());
    for (uint16_t port : lane_ports) {
      if (port == 0) continue;
      const auto body = body_json(in.http->fetch_ok(lanes::lane_get_request(in.keys, port, "/v1/models", 3s)));
      if (!body || !body->is_object()) continue;
      const json* list = nullptr;
      for (const char* key : {"models", "data"})
        if (auto it = body->find(key); it != body->end() && it->is_array()) {
          list = &*it;
          break;
        }
      if (!list) continue;
      for (json element : *list) {
        std::string id;
        if (element.is_object())
          for (const char* key : {"model", "name", "id"})
            if (auto it = element.find(key); it != element.end()) {
              if (it->is_string()) id = it->get<std::string>();
              break;
            }
        if (id.empty() || !seen.insert(id).second) continue;
        if (element.is_object()) {
          element["backend"] = "llama-server";
          element["model"] = id;
          element["name"] = id;
          element["port"] = port;
          element["type"] = "model";
          if (!element.contains("capabilities")) element["capabilities"] = json::array({"completion"});
        }
        models.push_back(std::move(element));
      }
    }
  }
  if (!text::trim(in.active_model).empty() && !seen.contains(in.active_model)) {
    models.push_back({{"backend", "llama-server"},
                      {"capabilities", json::array({"completion"})},
                      {"configured", true},
                      {"healthy", false},
                      {"model", in.active_model},
                      {"name", in.active_model},
                      {"port", in.main_port},
                      {"reason", "Configured chat model is installed, but the llama-server runtime is not responding."},
                      {"served", false},
                      {"status", "configured_offline"},
                      {"type", "model"}});
  }
  const size_t count = models.size();
  return {{"count", count}, {"models", std::move(models)}};
}

json openai_model_list(const json& local_list) {
  json data = json::array();
  if (local_list.contains("models"))
    for (const auto& m : local_list["models"]) {
      const bool named = m.is_object() && m.contains("name") && m["name"].is_string();
      data.push_back({{"created", 0}, {"id", named ? m["name"] : json("unknown")}, {"object", "model"}, {"owned_by", "local"}});
    }
  return {{"data", std::move(data)}, {"object", "list"}};
}

namespace {

boost::asio::awaitable<json> local_list_of(const ModelsDeps& deps) {
  const LaneRuntimeSnapshot snapshot = co_await lane_runtime_snapshot(deps.lanes);
  LocalModelListInputs in;
  in.ollama_ports = deps.ollama_ports;
  in.main_port = deps.lanes.main_lane_port;
  in.operator_port = deps.lanes.operator_lane_port;
  in.operator_port_in_use = snapshot.operator_port_in_use;
  auto resolving = resolved_active_model(deps);
  in.active_model = co_await std::move(resolving);
  auto collect = [in = std::move(in), http = deps.lanes.http_client, keys = deps.lanes.api_keys]() mutable {
    in.http = http.get();
    in.keys = keys.get();
    return collect_local_model_list(in);
  };
  json empty{{"count", 0}, {"models", json::array()}};
  co_return co_await off_io(deps.lanes.blocking_pool, std::move(collect), std::move(empty));
}

boost::asio::awaitable<http::Response> get_models(http::Request& request, const ModelsDeps& deps) {
  if (auto refusal = common::local_host_or_auth(deps.keys, request))
    co_return http::Response::json(200, dump_json(*refusal));
  const json list = co_await local_list_of(deps);
  co_return http::Response::json(200, dump_json(list));
}

boost::asio::awaitable<http::Response> get_v1_models(http::Request& request, const ModelsDeps& deps) {
  if (auto refusal = common::local_host_or_auth(deps.keys, request))
    co_return http::Response::json(200, dump_json(*refusal));
  const json list = co_await local_list_of(deps);
  co_return http::Response::json(200, dump_json(openai_model_list(list)));
}

}  // namespace

server::RouteTable local_model_list_routes(const std::shared_ptr<const ModelsDeps>& deps) {
  return {{.method = "GET", .path = "/api/models", .handler = common::with_deps(deps, get_models)},
          {.method = "GET", .path = "/v1/models", .handler = common::with_deps(deps, get_v1_models)}};
}

}  // namespace sivo::api::models

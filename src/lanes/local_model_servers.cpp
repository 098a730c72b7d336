// Local model server listings.
#include "lanes/local_model_servers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "lanes/engine_client.h"
#include "lanes/slot_lease.h"

namespace sivo::lanes {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 7> kExactPreferred{
    "qwen3.5:9b", "qwen3.5:14b", "qwen3.5:4b", "qwen3.5:2b", "gemma3:4b", "qwen3.5:latest", "qwen3.5:0.8b"};
constexpr std::array<std::string_view, 6> kWordPreferred{"qwen3.5-9b", "qwen3.5-14b", "qwen3.5-4b",
                                                         "qwen3.5-2b", "gemma",       "qwen3.5-0.8b"};

}  // namespace

std::vector<std::string> model_names_from_listing(const json& body) {
  std::vector<std::string> names;
  if (!body.is_object()) return names;
  auto entries = body.find("models");
  if (entries == body.end()) entries = body.find("data");
  if (entries == body.end() || !entries->is_array()) return names;
  for (const auto& e : *entries) {
    if (!e.is_object()) continue;
    for (const char* key : {"name", "model", "id"}) {
      const auto it = e.find(key);
      if (it == e.end()) continue;
      // The first member present decides; a later one is not tried.
      if (it->is_string()) {
        const std::string_view t = text::trim(it->get_ref<const std::string&>());
        if (!t.empty()) names.emplace_back(t);
      }
      break;
    }
  }
  return names;
}

std::string pick_preferred_installed_model(const std::vector<std::string>& installed) {
  for (std::string_view want : kExactPreferred) {
    for (const auto& name : installed) {
      if (name == want) return name;
    }
  }
  for (std::string_view word : kWordPreferred) {
    for (const auto& name : installed) {
      if (text::ascii_lower(name).find(word) != std::string::npos) return name;
    }
  }
  for (const auto& name : installed) {
    const std::string lower = text::ascii_lower(name);
    if (lower.find("embed") == std::string::npos && lower != "placeholder.gguf") return name;
  }
  return std::string(kDefaultLocalModel);
}

std::vector<std::string> LocalModelServers::list_endpoint_model_names(uint16_t port) {
  if (holds_.lane_port_on_hold(port, clock_.steady_now())) return {};
  for (std::string_view path : {"/api/tags", "/v1/models"}) {
    auto resp = client_.fetch(lane_get_request(keys_, port, path, std::chrono::seconds(3)));
    if (!resp) {
      if (resp.error().is_connect() || resp.error().is_timeout()) {
        // A dead port costs one time-out, then listings skip it for a while.
        holds_.hold_lane_port(port, port == main_port_ ? std::chrono::seconds(5) : std::chrono::seconds(600),
                              clock_.steady_now());
        return {};
      }
      continue;
    }
    if (resp->head.status < 200 || resp->head.status > 299) continue;
    auto doc = parse_json(resp->body);
    if (!doc) continue;
    auto names = model_names_from_listing(*doc);
    if (!names.empty()) return names;
  }
  return {};
}

std::vector<std::string> LocalModelServers::list_local_server_models(uint16_t operator_port) {
  std::vector<uint16_t> ports{main_port_, operator_port};
  ports.insert(ports.end(), std::begin(kOllamaPorts), std::end(kOllamaPorts));
  std::vector<uint16_t> seen;
  std::vector<std::string> names;
  for (uint16_t port : ports) {
    if (std::find(seen.begin(), seen.end(), port) != seen.end()) continue;
    seen.push_back(port);
    for (auto& n : list_endpoint_model_names(port)) {
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
    }
  }
  return names;
}

std::optional<uint16_t> LocalModelServers::find_ollama_port_for_model(
    std::string_view spec, const std::function<bool(std::string_view, std::string_view)>& matches) {
  // (provider, name): the text before and after the first "/"; a spec without one is all name.
  const auto slash = spec.find('/');
  const std::string_view name = slash == std::string_view::npos ? spec : spec.substr(slash + 1);
  for (uint16_t port : kOllamaPorts) {
    for (const auto& listed : list_endpoint_model_names(port)) {
      if (matches(listed, spec) || (!name.empty() && matches(listed, name))) return port;
    }
  }
  return std::nullopt;
}

}  // namespace sivo::lanes

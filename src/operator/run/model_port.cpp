#include "operator/run/model_port.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/engine_client.h"

namespace sivo::operator_ {

using nlohmann::json;

std::vector<uint16_t> lane_candidate_ports(uint16_t configured, const Env& env) {
  std::set<uint16_t> others = {18080, 18081, 18082, 18083};
  if (auto listed = env.get("SIVO_LLAMA_SERVER_PORTS")) {
    std::string_view rest = *listed;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view entry = text::trim(rest.substr(0, comma));
      uint16_t port = 0;
      const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), port);
      if (ec == std::errc() && end == entry.data() + entry.size() && port != 0) others.insert(port);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::vector<uint16_t> out = {configured};
  for (uint16_t p : others) {
    if (p != configured) out.push_back(p);
  }
  return out;
}

bool listing_names_model(const json& listing, std::string_view wanted_raw) {
  const std::string wanted = text::ascii_lower(text::trim(wanted_raw));
  auto names = [&](const char* array, const char* first, const char* second) {
    auto it = listing.find(array);
    if (it == listing.end() || !it->is_array()) return false;
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      std::string name = entry.value(first, std::string());
      if (name.empty()) name = entry.value(second, std::string());
      const std::string lower = text::ascii_lower(name);
      const size_t slash = lower.rfind('/');
      if (lower == wanted || (slash != std::string::npos && lower.substr(slash + 1) == wanted)) return true;
    }
    return false;
  };
  return listing.is_object() && (names("data", "id", "name") || names("models", "name", "model"));
}

Result<uint16_t> resolve_operator_model_port(HttpClient& http, const lanes::LaneApiKeys* keys,
                                             std::string_view model, uint16_t configured, const Env& env) {
  const std::string wanted = text::ascii_lower(text::trim(model));
  if (wanted.find('/') != std::string::npos && !wanted.ends_with(".gguf")) return configured;
  if (wanted.find(':') != std::string::npos && !wanted.ends_with(".gguf"))
    log::out(
        fmt::format("[OperatorModelSelect] '{}' is an Ollama tag but this device runs no Ollama - using the "
                    "model on the app's "
                    "own lane",
                    model));
  constexpr std::chrono::seconds kLimit{3};
  const std::vector<uint16_t> candidates = lane_candidate_ports(configured, env);
  std::vector<std::pair<uint16_t, json>> listings;
  for (uint16_t port : candidates) {
    auto listing = lanes::fetch_lane_json(http, keys, port, "/v1/models", kLimit);
    if (!listing) listing = lanes::fetch_lane_json(http, keys, port, "/api/tags", kLimit);
    if (!listing) continue;
    if (listing_names_model(*listing, wanted)) return port;
    listings.emplace_back(port, std::move(*listing));
  }
  for (const auto& [port, listing] : listings) {
    auto data = listing.find("data");
    if (data == listing.end() || !data->is_array() || data->empty() || !(*data)[0].is_object()) continue;
    const std::string id = (*data)[0].value("id", std::string());
    if (text::trim(id).empty()) continue;
    log::out(fmt::format(
        "[operator] configured model '{}' is not served on any lane; adopting the lane's actual model "
        "'{}' on port {}",
        model, id, port));
    return port;
  }
  std::string ports;
  for (uint16_t p : candidates) ports += (ports.empty() ? "" : ",") + std::to_string(p);
  return fail(
      fmt::format("selected model '{}' is not served by any local llama-server lane (checked ports {}). "
                  "Refusing to silently run "
                  "the wrong model - pick/load a model in the dashboard → Models/Agents, or use the app's "
                  "model placement/swap "
                  "lanes.",
                  model, ports));
}

Result<OllamaBackend> find_ollama_backend(HttpClient& http, const std::vector<uint16_t>& ports) {
  static constexpr std::string_view kPreferred[] = {"qwen3.5:9b", "qwen3.5:14b", "qwen3.5:8b", "qwen3.5:0.8b",
                                                    "qwen2.5:7b", "qwen2.5:3b",  "llama3.2:3b"};
  std::vector<std::string> notes;
  for (uint16_t port : ports) {
    HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/api/tags", port);
    request.connect_timeout = std::chrono::seconds(5);
    request.total_timeout = std::chrono::seconds(5);
    request.no_proxy = true;
    auto answer = http.fetch(std::move(request));
    if (!answer) {
      notes.push_back(fmt::format(":{} -> {}", port, answer.error().message));
      continue;
    }
    if (answer->head.status < 200 || answer->head.status > 299) {
      notes.push_back(fmt::format(":{} -> HTTP {}", port, answer->head.status));
      continue;
    }
    auto body = parse_json(answer->body);
    if (!body) {
      notes.push_back(fmt::format(":{} parse failed: {}", port, body.error().message));
      continue;
    }
    std::vector<std::string> installed;
    if (auto models = body->find("models");
        body->is_object() && models != body->end() && models->is_array()) {
      for (const auto& m : *models) {
        if (!m.is_object() || !m.contains("name") || !m["name"].is_string()) continue;
        std::string name(text::trim(m["name"].get<std::string>()));
        if (!name.empty()) installed.push_back(std::move(name));
      }
    }
    if (installed.empty()) {
      notes.push_back(fmt::format(":{} -> no models", port));
      continue;
    }
    for (std::string_view preferred : kPreferred) {
      for (const auto& name : installed) {
        if (text::ascii_iequals(name, preferred)) return OllamaBackend{port, name};
      }
    }
    return OllamaBackend{port, installed.front()};
  }
  std::string joined;
  for (const auto& n : notes) joined += (joined.empty() ? "" : ", ") + n;
  return fail("no Ollama backend available (" + joined + ")");
}

}  // namespace sivo::operator_

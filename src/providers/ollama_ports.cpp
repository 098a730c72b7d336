#include "providers/ollama_ports.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "lanes/ollama_port_list.h"
#include "providers/model_provider.h"

namespace sivo::providers {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr uint16_t kDefaultChatReservedPort = 11435;
constexpr std::array<std::string_view, 9> kSmallModelTags = {":0.6b", ":0.8b", ":2b", ":3b", ":4b",
                                                             ":7b",   ":8b",   ":9b", ":14b"};
constexpr std::chrono::milliseconds kPinProbeTimeout{800};
constexpr std::chrono::milliseconds kScanProbeTimeout{600};

std::optional<uint16_t> read_port(std::string_view s) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

const std::map<std::string, uint16_t>& default_gpu_ports() {
  static const std::map<std::string, uint16_t> kMap = {
      {"gpu0", 11434}, {"gpu1", 11437}, {"gpu2", 11435}, {"cpu", 11436}};
  return kMap;
}

// GET `path` on the port within `limit`: the answer when its status is 200..299.
std::optional<HttpResponse> probe(const OllamaReach& reach, uint16_t port, std::string_view path,
                                  std::chrono::milliseconds limit) {
  HttpRequest request;
  request.url = reach.base_url(port) + std::string(path);
  request.connect_timeout = limit;
  request.total_timeout = limit;
  auto answer = reach.http.fetch(std::move(request));
  if (!answer || answer->head.status < 200 || answer->head.status > 299) return std::nullopt;
  return std::move(*answer);
}

}  // namespace

std::string normalise_lane_name(std::string_view name) {
  if (name == "cpu") return "cpu";
  std::string digits;
  for (char c : name) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.empty()) return std::string(name);
  return "gpu" + digits;
}

std::map<std::string, uint16_t> ollama_gpu_ports(const Env& env) {
  std::map<std::string, uint16_t> out;
  const auto value = env.get("SIVO_OLLAMA_GPU_PORTS");
  if (!value) return out;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name = text::ascii_lower(text::trim(pair.substr(0, eq)));
    const auto port = read_port(text::trim(pair.substr(eq + 1)));
    if (name.empty() || !port) continue;
    out[normalise_lane_name(name)] = *port;
  }
  return out;
}

uint16_t chat_reserved_ollama_port(const Env& env) {
  const auto value = env.get("SIVO_CHAT_RESERVED_OLLAMA_PORT");
  if (!value) return kDefaultChatReservedPort;
  return read_port(*value).value_or(kDefaultChatReservedPort);
}

std::vector<uint16_t> ollama_port_order(std::string_view model, std::optional<uint16_t> pinned,
                                        const Env& env) {
  const std::string normalised = strip_engine_prefix(model);
  const bool small = std::any_of(kSmallModelTags.begin(), kSmallModelTags.end(), [&](std::string_view tag) {
    return normalised.find(tag) != std::string::npos;
  });
  std::vector<uint16_t> order = small ? std::vector<uint16_t>{11437, 11434, 11436, 11435}
                                      : std::vector<uint16_t>{11434, 11437, 11436, 11435};
  const uint16_t reserved = chat_reserved_ollama_port(env);
  if (auto it = std::find(order.begin(), order.end(), reserved); it != order.end()) {
    order.erase(it);
    order.push_back(reserved);
  }
  if (!pinned) return order;
  std::vector<uint16_t> out = {*pinned};
  for (uint16_t p : order) {
    if (p != *pinned) out.push_back(p);
  }
  return out;
}

std::string loopback_base_url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::optional<uint16_t> resolve_ollama_port(const OllamaReach& reach, const Env& env, std::string_view model,
                                            std::string_view gpu_pin) {
  const std::string wanted = strip_engine_prefix(model);
  if (wanted.empty()) return std::nullopt;
  if (auto port = ollama_port_override(env)) return port;

  const std::string pin = text::ascii_lower(text::trim(gpu_pin));
  if (!pin.empty() && pin != "auto" && pin != "all") {
    const std::string lane = normalise_lane_name(pin);
    const auto configured = ollama_gpu_ports(env);
    std::optional<uint16_t> port;
    if (auto it = configured.find(lane); it != configured.end()) {
      port = it->second;
    } else if (auto d = default_gpu_ports().find(lane); d != default_gpu_ports().end()) {
      port = d->second;
    }
    if (port && probe(reach, *port, "/api/tags", kPinProbeTimeout)) return port;
  }

  std::vector<uint16_t> serving, idle;
  for (uint16_t port : lanes::kOllamaPorts) {
    auto answer = probe(reach, port, "/api/ps", kScanProbeTimeout);
    if (!answer) continue;
    auto parsed = parse_json(answer->body);
    if (!parsed || !parsed->is_object()) continue;
    auto models = parsed->find("models");
    if (models == parsed->end() || !models->is_array()) continue;
    if (models->empty()) idle.push_back(port);
    for (const auto& entry : *models) {
      if (!entry.is_object()) continue;
      const json* name = nullptr;
      if (auto n = entry.find("name"); n != entry.end()) {
        name = &*n;
      } else if (auto m = entry.find("model"); m != entry.end()) {
        name = &*m;
      }
      if (name && name->is_string() && strip_engine_prefix(name->get<std::string>()) == wanted) {
        serving.push_back(port);
        break;
      }
    }
  }
  const auto order = ollama_port_order(model, std::nullopt, env);
  for (const auto* found : {&serving, &idle}) {
    for (uint16_t port : order) {
      if (std::find(found->begin(), found->end(), port) != found->end()) return port;
    }
  }
  for (uint16_t port : order) {
    if (probe(reach, port, "/api/tags", kScanProbeTimeout)) return port;
  }
  return std::nullopt;
}

}  // namespace sivo::providers

#include "operator/run/model_port.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <set>
#include <thread>

#include "core/json.h"
#include "core/json_member.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/engine_ownership.h"
#include "lanes/lane_probes.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {
// Every listing and health request of the search is bounded alike, so a scan of dead ports is short.
constexpr std::chrono::seconds kModelLookupLimit{3};
}  // namespace

namespace {

// The readable entries of SIVO_LLAMA_SERVER_PORTS.
std::set<uint16_t> listed_lane_ports(const Env& env) {
  std::set<uint16_t> out;
  if (auto listed = env.get("SIVO_LLAMA_SERVER_PORTS")) {
    std::string_view rest = *listed;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view entry = text::trim(rest.substr(0, comma));
      uint16_t port = 0;
      const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), port);
      if (ec == std::errc() && end == entry.data() + entry.size() && port != 0) out.insert(port);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

std::vector<uint16_t> lane_candidate_ports(uint16_t configured, const Env& env) {
  std::set<uint16_t> others = listed_lane_ports(env);
  others.insert({18080, 18081, 18082, 18083});
  std::vector<uint16_t> out = {configured};
  for (uint16_t p : others) {
    if (p != configured) out.push_back(p);
  }
  return out;
}

bool run_may_ask_lane_port(uint16_t port, uint16_t configured, const lanes::LaneApiKeys* keys,
                           const Env& env) {
  if (lanes::lane_port_refused(keys, port)) return false;
  if (port == configured || listed_lane_ports(env).contains(port) || lanes::lane_key_held(keys, port))
    return true;
  const std::vector<uint16_t> named = lanes::owner_named_engine_ports(env);
  return std::find(named.begin(), named.end(), port) != named.end();
}

bool listing_names_model(const json& listing, std::string_view wanted_raw) {
  const std::string wanted = text::ascii_lower(text::trim(wanted_raw));
  auto names = [&](const char* array, std::initializer_list<const char*> keys) {
    auto it = listing.find(array);
    if (it == listing.end() || !it->is_array()) return false;
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      // An entry's names are the lane's own text: anything else in them is no name.
      std::string name;
      for (const char* key : keys)
        if (name.empty()) name = text_member_or(entry, key);
      const std::string lower = text::ascii_lower(name);
      const size_t slash = lower.rfind('/');
      if (lower == wanted || (slash != std::string::npos && lower.substr(slash + 1) == wanted)) return true;
    }
    return false;
  };
  return listing.is_object() && (names("data", {"id", "name"}) || names("models", {"name", "model"}));
}

bool lane_listing_serves(const json& listing, std::string_view wanted_raw) {
  if (!listing.is_object()) return false;
  const std::string wanted = text::ascii_lower(text::trim(wanted_raw));
  auto entries = listing.find("data");
  if (entries == listing.end() || !entries->is_array()) entries = listing.find("models");
  if (entries == listing.end() || !entries->is_array()) return false;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    // The entry's "id" when it has one, else its "name"; a value that is no text names nothing.
    const std::string name = text::ascii_lower(text_member_or(entry, entry.contains("id") ? "id" : "name"));
    const size_t slash = name.rfind('/');
    if (name == wanted || (slash != std::string::npos && name.substr(slash + 1) == wanted)) return true;
  }
  return false;
}

bool lane_serves_model(HttpClient& http, const lanes::LaneApiKeys* keys, uint16_t port,
                       std::string_view wanted) {
  for (std::string_view path : {"/v1/models", "/api/tags"}) {
    auto listing = lanes::fetch_lane_json(http, keys, port, path, kModelLookupLimit);
    if (listing && lane_listing_serves(*listing, wanted)) return true;
  }
  return false;
}

namespace {

// One warm-up generation within `limit`: on a port `gated` guards it first waits its turn on the
// engine (the engine takes one prompt per slot) and holds it until the answer is read. True when
// the lane answered 2xx.
bool lane_answers_warm_up(HttpClient& http, const lanes::LaneApiKeys* keys, uint16_t port,
                          const std::string& body, const lanes::GatedPort& gated,
                          std::chrono::milliseconds limit) {
  const Clock& clock = http.clock();
  const auto until = clock.steady_now() + limit;
  const std::optional<lanes::EngineTurn> turn =
      lanes::acquire_turn_for_body(gated, port, body, [&] { return clock.steady_now() >= until; });
  if (!turn) {
    log::out(fmt::format("[operator] model lane on port {} gave the warm-up no turn within {} ms", port,
                         limit.count()));
    return false;
  }
  const auto left = std::max<Clock::Duration>(until - clock.steady_now(), std::chrono::milliseconds(1));
  HttpRequest request = lanes::engine_chat_request(
      lanes::EngineDialect::openai, fmt::format("http://127.0.0.1:{}", port), keys, port, body, left);
  auto answer = http.fetch(std::move(request));
  return answer && answer->head.status >= 200 && answer->head.status <= 299;
}

}  // namespace

void confirm_lane_warm(HttpClient& http, const lanes::LaneApiKeys* keys, uint16_t port,
                       std::string_view model, std::chrono::milliseconds retry_pause,
                       const lanes::GatedPort& gated, std::chrono::milliseconds attempt_limit) {
  const std::string body =
      dump_json(lanes::engine_chat_body({.model = std::string(model),
                                         .messages = json::array({{{"role", "user"}, {"content", "ready?"}}}),
                                         .stream = false,
                                         .temperature = 0,
                                         .max_tokens = 1}));
  constexpr int kAttempts = 10;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (lane_answers_warm_up(http, keys, port, body, gated, attempt_limit)) {
      if (attempt > 0)
        log::out(fmt::format("[operator] model lane on port {} confirmed warm after {} warmup retries", port,
                             attempt));
      return;
    }
    std::this_thread::sleep_for(retry_pause);
  }
  log::out(
      fmt::format("[operator] WARNING: model lane on port {} did not confirm warm within budget; proceeding "
                  "(the run will "
                  "report honestly if it can't generate)",
                  port));
}

namespace {

// The Ollama port whose running models (GET /api/ps), else whose installed models, name the tag.
std::optional<uint16_t> ollama_port_serving(HttpClient& http, const std::vector<uint16_t>& ollama_ports,
                                            std::string_view wanted) {
  for (uint16_t port : ollama_ports) {
    auto running = lanes::fetch_lane_json(http, nullptr, port, "/api/ps", kModelLookupLimit);
    if (running && running->is_object() && running->contains("models") &&
        listing_names_model(*running, wanted))
      return port;
  }
  for (uint16_t port : ollama_ports)
    if (lane_serves_model(http, nullptr, port, wanted)) return port;
  return std::nullopt;
}

}  // namespace

Result<uint16_t> resolve_operator_model_port(HttpClient& http, const lanes::LaneApiKeys* keys,
                                             std::string_view model, uint16_t configured, const Env& env,
                                             const ModelPortSearch& search) {
  const std::string wanted = text::ascii_lower(text::trim(model));
  if (wanted.find('/') != std::string::npos && !wanted.ends_with(".gguf")) return configured;
  if (wanted.find(':') != std::string::npos && !wanted.ends_with(".gguf")) {
    if (std::optional<uint16_t> port = ollama_port_serving(http, search.ollama_ports, wanted)) return *port;
    // Health is asked the way every loopback health check of the node asks it, so a refused port
    // joins the node's cooldowns (unless a lane was just launched on it).
    lanes::PortHolds own_holds;
    const lanes::LaneApiKeys no_keys;
    lanes::PortHolds& holds = search.holds ? *search.holds : own_holds;
    const bool any_ollama = std::ranges::any_of(search.ollama_ports, [&](uint16_t port) {
      return lanes::probe_loopback_health(keys ? *keys : no_keys, holds, port);
    });
    if (any_ollama)
      return fail(fmt::format(
          "selected model '{0}' is not available on any local ollama instance (11434-11437). Pull it "
          "(ollama pull {0}) or pick another model - refusing to silently run a different model.",
          model));
    log::out(
        fmt::format("[OperatorModelSelect] '{}' is an Ollama tag but this device runs no Ollama - using the "
                    "model on the app's own lane",
                    model));
  }
  std::vector<uint16_t> candidates = lane_candidate_ports(configured, env);
  std::erase_if(candidates,
                [&](uint16_t port) { return !run_may_ask_lane_port(port, configured, keys, env); });
  for (uint16_t port : candidates) {
    if (!lane_serves_model(http, keys, port, wanted)) continue;
    confirm_lane_warm(http, keys, port, model, search.warm_retry_pause, search.gated);
    return port;
  }
  // No lane names the model: the first lane that serves some model is adopted, and said so.
  for (uint16_t port : candidates) {
    auto listing = lanes::fetch_lane_json(http, keys, port, "/v1/models", kModelLookupLimit);
    if (!listing || !listing->is_object()) continue;
    auto data = listing->find("data");
    if (data == listing->end() || !data->is_array() || data->empty() || !(*data)[0].is_object()) continue;
    const std::string id = text_member_or((*data)[0], "id");
    if (text::trim(id).empty()) continue;
    log::out(fmt::format(
        "[operator] configured model '{}' is not served on any lane; adopting the lane's actual model "
        "'{}' on port {}",
        model, id, port));
    confirm_lane_warm(http, keys, port, model, search.warm_retry_pause, search.gated);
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

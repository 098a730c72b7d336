#include "api/mesh/gpu_request.h"

#include <fmt/format.h>

#include <algorithm>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/engine_client.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_runtime_state.h"
#include "mesh/handoff.h"
#include "mesh/mesh_sync_state.h"
#include "mesh/placement.h"
#include "server/app_state.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"
#include "server/paired_peer_list.h"

namespace sivo::api::mesh_routes {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using server::AppState;

constexpr auto kPeerListFreshness = std::chrono::seconds(30);

std::string text_member(const json& body, std::string_view key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_failure_answer(const json& answer) {
  if (!answer.is_object()) return false;
  const auto ok = answer.find("ok");
  return (ok != answer.end() && *ok == false) || answer.contains("error");
}

}  // namespace

json answer_on_this_device(AppState& state, const json& chat_body, const std::string& device_id,
                           std::chrono::milliseconds limit) {
  const uint16_t port = state.lanes ? state.lanes->ports.main : 0;
  if (port == 0 || !state.http_client) return json{{"error", "no local model lane"}};
  std::string body = dump_json(chat_body);
  // The main lane's engine takes one prompt per slot: the prompt waits for its turn within its own
  // limit and holds it until the answer is read.
  const Clock& clock = state.http_client->clock();
  const std::chrono::steady_clock::time_point until = clock.steady_now() + limit;
  const std::optional<lanes::EngineTurn> turn =
      lanes::acquire_turn_for_body(lanes::GatedPort{&state.lanes->turn_gates, port}, port, body,
                                   [&] { return clock.steady_now() >= until; });
  if (!turn) {
    const std::string failure =
        fmt::format("the local model lane on port {} gave no turn within {} ms", port, limit.count());
    log::out("[Mesh] " + failure);
    return json{{"error", failure}};
  }
  const auto left = std::max<Clock::Duration>(until - clock.steady_now(), std::chrono::milliseconds(1));
  HttpRequest request =
      lanes::engine_chat_request(lanes::EngineDialect::openai, "http://127.0.0.1:" + std::to_string(port),
                                 &state.lanes->api_keys, port, std::move(body), left);
  request.no_proxy = true;
  auto reply = state.http_client->fetch(std::move(request));
  if (!reply) return json{{"error", reply.error().message}};
  // A failing lane is told as a failure, not as an empty answer.
  if (reply->head.status < 200 || reply->head.status > 299)
    return json{{"error", fmt::format("the local model answered {}", reply->head.status)}};
  const json parsed = parse_json_or_discarded(reply->body);
  return json{{"ok", true},
              {"response", lanes::engine_reply_content(lanes::EngineDialect::openai, parsed)},
              {"device_id", device_id}};
}

namespace {

// POST /api/mesh/request-gpu {"device_id", "prompt", "model"}.
asio::awaitable<http::Response> request_gpu(http::Request& request, AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  auto check = [&state, &request] { return server::auth::require_device_user(state, request); };
  if (!co_await server::run_blocking_work(state, std::move(check))) co_return server::auth::auth_required_response();
  const json object = body.is_object() ? body : json::object();
  const std::string device_id = text_member(object, "device_id");
  std::string model = text_member(object, "model");
  if (!object.contains("model") || !object["model"].is_string()) model = std::string(kDefaultGpuRequestModel);
  const std::string prompt = text_member(object, "prompt");
  if (device_id.empty() || prompt.empty())
    co_return common::json_answer(200, json{{"error", "device_id and prompt are required"}});

  if (device_id == state.device_id) {
    auto work = [&state, chat = gpu_request_chat_body(model, prompt, true), device_id] {
      return answer_on_this_device(state, chat, device_id);
    };
    co_return common::json_answer(200, co_await server::run_blocking_work(state, std::move(work)));
  }

  if (state.mesh_sync)
    if (auto cached = state.mesh_sync->status.read()) {
      const auto powers = last_known_peer_power(cached->document);
      if (const auto it = powers.find(device_id); it != powers.end()) {
        const auto verdict = sivo::mesh::describe_peer_power_refusal(
            sivo::mesh::summarize_peer_power(it->second, true), false, false);
        if (const auto* refused = std::get_if<sivo::mesh::PlacementRefused>(&verdict)) {
          log::out("[Mesh] not asking " + device_id + " to run a model call: " + refused->reason);
          co_return common::json_answer(
              200, json{{"error", refused->reason}, {"refused", true}, {"device_id", device_id}});
        }
      }
    }

  // Only the address the pairing recorded, with the token the device gave this account: a
  // discovery record's endpoint never receives the token or the prompt.
  auto listing = server::list_peer_endpoints_cached(state, kPeerListFreshness, request.context.account_id);
  const std::vector<sivo::mesh::PairedPeer> peers = co_await std::move(listing);
  const auto peer = std::ranges::find_if(
      peers, [&](const sivo::mesh::PairedPeer& p) { return p.device_id == device_id && !p.base_url.empty(); });
  if (peer == peers.end() || !state.http_client)
    co_return common::json_answer(
        200, json{{"error", "device " + device_id + " not found in mesh or discovery"}});

  const std::string endpoint = peer->base_url;
  std::shared_ptr<HttpClient> client = state.http_client;
  auto send = [client, endpoint, token = peer->token, text = dump_json(gpu_request_chat_body(model, prompt, false))] {
    return sivo::mesh::post_to_peer(*client, endpoint, "/api/chat", token, text,
                                    kGpuRequestCallLimit);
  };
  auto reply = co_await server::run_blocking_work(state, std::move(send));
  if (!reply)
    co_return common::json_answer(
        200, json{{"error", "peer unreachable: " + reply.error().message}, {"endpoint", endpoint}});
  co_return common::json_answer(200, gpu_request_peer_answer(reply->head.status, reply->body, device_id, endpoint));
}

}  // namespace

std::map<std::string, sivo::mesh::PowerReport> last_known_peer_power(const json& status) {
  std::map<std::string, sivo::mesh::PowerReport> powers;
  if (!status.is_object() || !status.contains("peers") || !status["peers"].is_array()) return powers;
  for (const json& entry : status["peers"]) {
    if (!entry.is_object()) continue;
    const std::string id = text_member(entry, "device_id");
    if (id.empty() || !entry.contains("power")) continue;
    if (auto report = sivo::mesh::power_report_from_json(entry["power"])) powers.emplace(id, *report);
  }
  return powers;
}

json gpu_request_chat_body(std::string_view model, std::string_view prompt, bool local) {
  json body = {{"model", std::string(model)},
               {"messages", json::array({json{{"role", "user"}, {"content", std::string(prompt)}}})}};
  if (local) {
    body["stream"] = false;
    body["think"] = false;
  }
  return body;
}

json gpu_request_peer_answer(int status, std::string_view body, std::string_view device_id,
                             std::string_view endpoint) {
  json response = parse_json_or_discarded(body);
  if (response.is_discarded()) response = nullptr;
  json answer = {{"device_id", std::string(device_id)}, {"endpoint", std::string(endpoint)}, {"response", response}};
  const bool success = status >= 200 && status <= 299 && !response.is_null() && !is_failure_answer(response);
  answer["ok"] = success;
  if (!success) {
    std::string error = response.is_object() ? text_member(response, "error") : std::string();
    if (error.empty() && response.is_null())
      error = fmt::format("its answer (status {}) could not be read", status);
    if (error.empty()) error = fmt::format("the device answered {}", status);
    answer["error"] = "peer error: " + error;
  }
  return answer;
}

server::RouteTable gpu_request_routes() {
  return {{.method = "POST", .path = "/api/mesh/request-gpu", .handler = request_gpu}};
}

}  // namespace sivo::api::mesh_routes

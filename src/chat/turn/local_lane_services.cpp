#include "chat/turn/local_lane_services.h"

#include <map>

#include "chat/local/local_fetch.h"
#include "chat/local/ollama_port_lookup.h"
#include "chat/state/chat_state.h"
#include "chat/state/chat_time_limits.h"
#include "chat/turn/chat_lane_wait.h"
#include "chat/turn/lane_waits.h"
#include "chat/turn/off_io.h"
#include "chat/turn/turn_preface.h"
#include "lanes/engine_client.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "server/app_state.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds kProbeLimit{500};

}  // namespace

LocalLaneServices default_local_lane_services(server::AppState& state) {
  LocalLaneServices s;
  server::AppState* app = &state;
  const std::shared_ptr<ChatTurnState> turns = chat_state(state).turns;
  s.http = state.http_client.get();
  s.main_lane_port = state.lanes->ports.main != 0 ? state.lanes->ports.main : 18080;
  s.turn_gates = std::shared_ptr<lanes::EngineTurnGates>(state.lanes, &state.lanes->turn_gates);
  s.node_stopping = state.stopping;
  s.api_keys = std::shared_ptr<const lanes::LaneApiKeys>(state.lanes, &state.lanes->api_keys);
  s.readiness = std::shared_ptr<lanes::LaneReadinessMap>(state.lanes, &state.lanes->readiness);
  s.base_url = loopback_url;
  s.probe_health = [app](uint16_t port) -> asio::awaitable<bool> {
    std::function<bool()> job = [app, port] { return probe_lane_ready(*app->http_client, port); };
    co_return co_await off_io(app, std::move(job));
  };
  s.wait_for_lane = [app](uint16_t port, std::chrono::seconds limit) {
    return wait_for_chat_lane(*app, port, limit);
  };
  s.probe_alive = [app](uint16_t port) -> asio::awaitable<bool> {
    HttpRequest request;
    request.url = loopback_url(port) + "/";
    request.connect_timeout = kProbeLimit;
    request.total_timeout = kProbeLimit;
    std::expected<HttpResponse, HttpError> answer =
        co_await fetch_awaitable(*app->http_client, std::move(request));
    co_return answer.has_value();
  };
  const uint16_t main_port = s.main_lane_port;
  s.loaded_ollama_port = [app, main_port](std::string model) -> asio::awaitable<std::optional<uint16_t>> {
    std::function<std::optional<uint16_t>()> job = [app, main_port, model] {
      const OllamaLookups lookups =
          ollama_lookups(*app->http_client, SystemClock::instance(), main_port, app->lanes->port_holds);
      if (!lookups.loaded_models) return std::optional<uint16_t>();
      const std::map<std::string, uint16_t> loaded = lookups.loaded_models();
      auto it = loaded.find(model);
      return it == loaded.end() ? std::optional<uint16_t>() : std::optional<uint16_t>(it->second);
    };
    co_return co_await off_io(app, std::move(job));
  };
  s.prompt_speed = [turns] { return turns->measured_prompt_speed.load(); };
  s.prompt_prefixes = &chat_state(state).caches.prompt_prefixes;
  s.pre_read = [app, turns](PreReadRequest request) -> asio::awaitable<std::optional<std::string>> {
    std::function<std::optional<std::string>()> job = [app, turns, request] {
      PrefaceRequest preface;
      preface.completions_url =
          lanes::engine_chat_url(lanes::EngineDialect::openai, loopback_url(request.port));
      preface.lane_headers = lanes::lane_auth_headers_for_url(&app->lanes->api_keys, preface.completions_url);
      preface.messages = &request.messages;
      preface.model = request.model;
      preface.conversation_id = request.conversation_id;
      preface.slot_count = request.slot_count;
      preface.gate = app->lanes->turn_gates.gate(request.port);
      const TurnPreface answer = generate_turn_preface(*turns, *app->http_client, preface);
      note_preface_prompt_speed(*turns, answer.prompt_speed);
      return answer.sentence;
    };
    co_return co_await off_io(app, std::move(job));
  };
  s.touch_activity = [turns] { stamp_chat_work(turns->activity, turns->clock()); };
  s.first_visible_text = [turns] { turns->inflight.clear_newest_awaiting_first_token(); };
  return s;
}

}  // namespace sivo::chat

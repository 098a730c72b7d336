#include "chat/turn/chat_lane_completion.h"

#include "chat/context/active_model.h"
#include "chat/local/local_answer.h"
#include "chat/reply/think_blocks.h"
#include "core/text.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"

namespace sivo::chat {

namespace asio = boost::asio;
using nlohmann::json;

LaneCall lane_completion_call(const LocalLaneServices& lane, const std::string& model, double temperature,
                              std::chrono::seconds limit, bool cache_prompt) {
  if (lane.http == nullptr) return {};
  HttpClient* http = lane.http;
  const uint16_t port = lane.main_lane_port;
  std::function<std::string(uint16_t)> base_url = lane.base_url;
  std::shared_ptr<const lanes::LaneApiKeys> keys = lane.api_keys;
  std::shared_ptr<lanes::EngineTurnGates> gates = lane.turn_gates;
  return [http, port, base_url, keys, gates, model, temperature, limit, cache_prompt](
             json messages, uint32_t max_tokens) -> asio::awaitable<std::optional<std::string>> {
    LocalReach reach{*http};
    if (base_url) reach.base_url = base_url;
    reach.api_keys = keys.get();
    // The call takes its turn on the main lane's engine within its own time limit.
    reach.gated = lanes::GatedPort{gates.get(), port};
    DirectRequest request;
    request.url = lanes::engine_chat_url(lanes::EngineDialect::openai, reach.base_url(port));
    request.port = port;
    request.body = lanes::engine_chat_body({.model = model,
                                            .messages = std::move(messages),
                                            .stream = false,
                                            .temperature = temperature,
                                            .max_tokens = max_tokens});
    if (cache_prompt) request.body["cache_prompt"] = true;
    request.timeout = limit;
    request.clean = [](std::string_view text) { return strip_think_blocks(text); };
    asio::awaitable<Result<std::string>> call = answer_with_local_llama(reach, std::move(request));
    const Result<std::string> answered = co_await std::move(call);
    if (!answered || text::trim(*answered).empty()) co_return std::nullopt;
    co_return *answered;
  };
}

SayFromFacts chat_lane_fact_writer(LocalLaneServices lane,
                                   std::function<asio::awaitable<std::string>()> active_model,
                                   std::string fallback) {
  return [lane = std::move(lane), active_model = std::move(active_model), fallback = std::move(fallback)](
             const ChatFacts& facts, const std::string& message,
             const std::string& purpose) -> asio::awaitable<std::optional<std::string>> {
    std::string model;
    if (active_model) model = co_await active_model();
    const LaneCall call = lane_completion_call(lane, model, 0.3, std::chrono::seconds(20), false);
    if (!call) co_return std::nullopt;
    asio::awaitable<std::optional<std::string>> asked =
        call(say_from_facts_messages(facts, message, purpose, fallback), 120);
    std::optional<std::string> said = co_await std::move(asked);
    co_return said;
  };
}

SayFromFacts node_fact_writer(server::AppState& state) {
  server::AppState* app = &state;
  std::function<asio::awaitable<std::string>()> model = [app]() -> asio::awaitable<std::string> {
    asio::awaitable<std::string> resolve = resolve_active_model(*app);
    std::string name = co_await std::move(resolve);
    co_return name;
  };
  return chat_lane_fact_writer(default_local_lane_services(state), std::move(model));
}

}  // namespace sivo::chat

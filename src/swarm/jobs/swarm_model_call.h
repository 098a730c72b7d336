// The one model request of a role agent (a pipeline step, a workflow branch, a synthesis): the
// device's model choice (`active_model`) through the configured providers and their fallbacks when
// it names one, else the local servers (the Ollama ports and the main llama-server lane, in the
// order the choice gives), each request bounded and closed at once when the caller cuts it off.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/request_context.h"
#include "core/result.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::swarm {

// The model name used when `active_model` is unset or blank.
inline constexpr std::string_view kDefaultSwarmModel = "qwen3.5:9b";

struct SwarmModelCall {
  nlohmann::json messages;  // {"role","content"} objects: the role's instructions, then the work
  uint16_t lane_port = 0;   // the llama-server lane the call falls back on
  int64_t account_id = kOwnerAccountId;
  // Raised by the caller to end the call: the request in flight is closed within a poll tick.
  std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
  // Each local request, its wait for a turn on the main lane's engine included.
  std::chrono::milliseconds local_limit{std::chrono::seconds(120)};
};

// The answer text, or the failure text the job records. Blocking work runs on the state's pool.
boost::asio::awaitable<Result<std::string>> call_swarm_model(server::AppState& state, SwarmModelCall call);

// The same, blocking (the pool's side of call_swarm_model).
Result<std::string> call_swarm_model_blocking(server::AppState& state, const SwarmModelCall& call);

// The call with a time limit over the whole of it (every fallback included): at the limit the
// cancel token is raised, which closes the request in flight, and the result is none.
boost::asio::awaitable<std::optional<Result<std::string>>> call_swarm_model_within(
    server::AppState& state, SwarmModelCall call, std::chrono::seconds limit);

}  // namespace sivo::swarm

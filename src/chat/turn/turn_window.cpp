#include "chat/turn/turn_window.h"

#include <functional>
#include <vector>

#include "chat/context/context_settings.h"
#include "chat/local/completion_context.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/turn/off_io.h"
#include "core/env.h"
#include "lanes/lane_runtime_state.h"
#include "providers/model_provider.h"
#include "server/app_state.h"

namespace sivo::chat {

lanes::ContextWindowResolution resolve_turn_window(server::AppState& state, const std::string& model,
                                                   uint32_t prompt_tokens, uint16_t port,
                                                   const RequestContext& ctx) {
  const Env& env = ProcessEnv::instance();
  ChatContextSettings chat_settings;
  std::vector<providers::ModelProvider> configured;
  if (state.database) {
    chat_settings = read_chat_context_settings(*state.database);
    configured = providers::load_model_providers(*state.database, &ctx, env, state.lanes->ports.main);
  }
  const lanes::ContextWindowInputs in =
      chat_window_inputs(model, prompt_tokens, port, chat_settings, std::move(configured), *state.lanes);
  return lanes::resolve_model_context_window(in, chat_lane_slots(state)->window_probes);
}

boost::asio::awaitable<lanes::ContextWindowResolution> await_turn_window(server::AppState& state,
                                                                         std::string model,
                                                                         uint32_t prompt_tokens,
                                                                         uint16_t port, RequestContext ctx) {
  server::AppState* app = &state;
  std::function<lanes::ContextWindowResolution()> job = [app, model = std::move(model), prompt_tokens, port,
                                                         ctx = std::move(ctx)] {
    return resolve_turn_window(*app, model, prompt_tokens, port, ctx);
  };
  co_return co_await off_io(app, std::move(job));
}

}  // namespace sivo::chat

// The context planning of a non-streamed completion: the model's window (the live backend's where
// it tells), the plan of that window, the merge of the system messages, the fit of the list into
// the plan (a list that cannot fit is sent as it is; the fitter has logged why) and the reply's
// token allowance.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "chat/context/context_settings.h"
#include "chat/local/chat_completion.h"
#include "lanes/context_window.h"
#include "lanes/lane_runtime_state.h"
#include "providers/model_provider.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// The prompt estimate of the messages whose content is a string.
uint32_t estimate_string_contents(std::string_view model, const nlohmann::json& messages);

// The reserve held to 128..2048: the allowance assumed before any plan is made.
uint32_t reply_allowance_of_reserve(uint32_t reply_reserve);

// What resolving the window of `model` on the lane at `port` needs, from the chat context settings,
// the configured providers as they were read and the node's lane records (the arguments their
// supervisor launched the lane with).
lanes::ContextWindowInputs chat_window_inputs(const std::string& model, uint32_t prompt_tokens, uint16_t port,
                                              const ChatContextSettings& chat_settings,
                                              std::vector<providers::ModelProvider> configured,
                                              const lanes::LaneRuntimeState& lane_records);

// Plans and fits `messages` for `model` (blocking work runs off the io threads).
boost::asio::awaitable<CompletionPlan> plan_completion_context(server::AppState& state,
                                                               std::string_view model,
                                                               nlohmann::json& messages,
                                                               std::string_view user_text);

}  // namespace sivo::chat

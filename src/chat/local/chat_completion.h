// The non-streamed chat completion: one whole answer for a list of chat messages, from the
// configured providers when the model spec names one, then the local Ollama servers and the main
// llama-server lane in the order the model spec implies. Used by POST /api/chat, POST
// /v1/chat/completions and the chat session's short notices.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/local/local_answer.h"
#include "chat/local/local_fetch.h"
#include "core/env.h"
#include "core/model_ref.h"
#include "core/request_context.h"
#include "core/result.h"
#include "lanes/ollama_port_list.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// The persona system message given to a list without a usable system message (1018 bytes).
std::string_view completion_persona();

struct ChatCompletionRequest {
  // Arrival time in milliseconds since the Unix epoch, for the stale-request test.
  std::optional<uint64_t> queued_at_ms;
  std::string model;  // the caller's model spec; may be empty
  nlohmann::json messages = nlohmann::json::array();
  // The caller's whole request body: "project_dir" and the sampling options are read from it.
  std::optional<nlohmann::json> request;
  // The account the completion runs for (its providers and fallbacks).
  RequestContext context;
};

struct ChatCompletion {
  std::string answer;
  std::string model_label;
  // The engine's counts of the answer; left uncounted when no local engine gave it.
  lanes::EngineUsage usage;
};

// What the context planning of a completion gives the backends.
struct CompletionPlan {
  uint32_t max_tokens = 0;
  uint32_t prompt_tokens = 0;
};

// The preparation steps that other parts of the chat turn own. Each member has a working default
// that adds nothing (see completion_steps_for); tests and the wiring replace them. The private
// context's injection into the latest user message, the output directives and the taking out of
// the node's own texts are the completion's own steps, always taken.
struct CompletionSteps {
  // The chat model in force now.
  std::function<boost::asio::awaitable<std::string>()> resolve_active_model;
  // The refusal sentence of a request that waited too long; none otherwise.
  std::function<std::optional<std::string>(std::optional<uint64_t> queued_at_ms)> check_stale_request;
  // The context-file block of a project folder for the user's text (empty when there is none).
  std::function<std::string(const std::string& folder, std::string_view task)> load_project_context_files;
  // Recalled memory of the request's account for the user text, added to the messages; nothing
  // when memory has none.
  std::function<boost::asio::awaitable<void>(nlohmann::json& messages, std::string_view user_text,
                                             const RequestContext& context)>
      recall_memory;
  // Plans and fits the context for the model (may change the messages); gives the reply allowance.
  std::function<boost::asio::awaitable<CompletionPlan>(std::string_view model, nlohmann::json& messages,
                                                       std::string_view user_text)>
      plan_context;
  // Whether a direct answer may think (thinking switch, user text, max_tokens).
  std::function<bool(bool thinking_enabled, std::string_view user_text, uint32_t max_tokens)> should_think;
  // Copies the caller's sampling options into a llama-server body.
  std::function<void(const nlohmann::json& request, nlohmann::json& body)> apply_request_sampling_options;
  // The reply contracts a finished local answer is held to (user text, answer).
  std::function<std::string(std::string_view user_text, std::string answer)> enforce_reply_contracts;
  AnswerCleaner clean;
};

// Where the backends are and how they are reached.
struct CompletionBackends {
  LocalReach reach;
  uint16_t main_lane_port = 0;
  std::vector<uint16_t> ollama_ports{lanes::kOllamaPorts.begin(), lanes::kOllamaPorts.end()};
  // The Ollama port serving a model, when one is known (blocking; run off the io threads).
  std::function<std::optional<uint16_t>(std::string_view model)> locate_ollama_port;
  std::chrono::seconds ollama_timeout{90};
  std::chrono::seconds lane_timeout{180};
  uint32_t lane_attempts = 3;
  // When set, a main-lane try first makes sure the lane serves (it may be restarting or loading
  // its model): true once it does, false when it did not come back and the lane is passed over.
  // Without it the tries go out at once (three refused connections take under a second).
  std::function<boost::asio::awaitable<bool>(uint16_t port)> main_lane_serving;
  const Env* env = &ProcessEnv::instance();
};

class ChatTurnState;

// The steps and backends of the application state (the state's HTTP client, the main lane port,
// the settings of its database); the stale-request test reads the turn state's activity stamps
// (without one no request counts as stale).
CompletionSteps completion_steps_for(server::AppState& state, const ChatTurnState* turns = nullptr);
CompletionBackends completion_backends_for(server::AppState& state);

// The answer and the label of the model that gave it, or an error text ("all llm backends
// unavailable", "provider response parse failed: ..."). A stale request's refusal is an answer.
boost::asio::awaitable<Result<ChatCompletion>> complete_chat_without_streaming(
    server::AppState& state, ChatCompletionRequest request, const CompletionSteps& steps,
    const CompletionBackends& backends);

// The user's text with the reply contracts applied; the answer as it is without them.
std::string finish_local_answer(const CompletionSteps& steps, std::string_view user_text, std::string answer);


// The messages with the persona first unless some system message has non-blank content.
nlohmann::json with_persona(nlohmann::json messages);

// The local model name of a model reference: its model part when non-empty and the reference is
// bare or names "ollama" or "llama-server"; otherwise kDefaultLocalChatModel. Also whether Ollama goes first.
struct LocalModelChoice {
  std::string model;
  bool ollama_first = false;
};
LocalModelChoice choose_local_model(std::string_view spec);

// The Ollama ports in the order tried: a located port moved (or added) to the front.
std::vector<uint16_t> ollama_try_order(const std::vector<uint16_t>& ports, std::optional<uint16_t> located);

}  // namespace sivo::chat

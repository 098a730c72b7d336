// Arguments are passed by reference to named locals of the caller, which live until the call's
// awaitable finishes (g++ 12 destroys temporaries of a co_await expression twice).
//
// What the plain chat, admission, prewarm, intent and OpenAI-compatible routes ask of the chat turn
// pipeline, the local lanes and later subsystems, as one record of replaceable calls. The routes
// take the record when they are registered; tests give them stand-ins, and a service that this
// build does not have yet is an empty call whose absence the route answers the way it answers that
// service's own failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_context.h"
#include "core/result.h"
#include "lanes/engine_client.h"
#include "lanes/ollama_port_list.h"

namespace sivo::db {
class Database;
}
namespace sivo::server {
struct AppState;
}
namespace sivo::chat {
struct DirectRequest;
}

namespace sivo::api::chat {

// One non-streamed assistant reply and the name of the model that produced it.
struct ChatReply {
  std::string text;
  std::string model;
  // The engine's counts of the answer (uncounted when no local engine gave it).
  lanes::EngineUsage usage;
};

// What the caller hands the non-streamed completion.
struct CompletionRequest {
  nlohmann::json messages = nlohmann::json::array();
  std::string model;       // the caller's model spec; may be empty
  int64_t started_ms = 0;  // Unix milliseconds at arrival
  nlohmann::json body;     // the caller's whole request body
};

// The stored user message of one admitted turn.
struct AdmittedTurn {
  int64_t turn_id = 0;
  int64_t user_message_id = 0;
  int64_t conversation_id = 0;
  bool duplicate = false;
};

// One retrying non-streamed request to a llama-server chat-completions endpoint.
struct LocalLlamaCall {
  uint16_t port = 0;  // the lane on loopback
  nlohmann::json body;
  uint32_t attempts = 1;
  std::chrono::seconds time_limit{180};
};

struct ChatRouteServices {
  std::function<boost::asio::awaitable<Result<ChatReply>>(server::AppState&, const RequestContext&,
                                                          const CompletionRequest&)>
      complete_chat_without_streaming;
  // A slash command's reply for the last user text, or nothing when the text is not a command.
  std::function<boost::asio::awaitable<std::optional<std::string>>(server::AppState&, const RequestContext&,
                                                                   const std::string& text)>
      run_chat_slash_command;
  std::function<boost::asio::awaitable<std::string>(server::AppState&)> resolve_active_model;
  // Returns at once; a lane that does not serve is restarted in the background.
  std::function<void(server::AppState&, std::string_view reason)> ensure_chat_lane_running;
  std::function<void(server::AppState&)> note_frontdesk_turn;
  // The turn counts as in flight in the state's registry while the returned handle lives.
  std::function<std::shared_ptr<void>(server::AppState&)> register_inflight_chat_turn;
  // Blocking (the writer connection): the routes run it on the blocking pool.
  std::function<Result<AdmittedTurn>(db::Database&, const RequestContext&, int64_t conversation_id,
                                     std::string_view client_message_id, std::string_view content,
                                     std::optional<std::string_view> attachments)>
      admit_chat_turn;
  // The intent record of a request body ({"text", "surface"}); never fails.
  std::function<boost::asio::awaitable<nlohmann::json>(server::AppState&, const nlohmann::json& body)>
      classify_message_intent;
  // The answer text, or the last attempt's failure text.
  std::function<boost::asio::awaitable<Result<std::string>>(server::AppState&, const LocalLlamaCall&)>
      answer_with_local_llama;
  // The directive added to the latest user message (wrapped as a system reminder), once; counted
  // in the state's injected total.
  std::function<nlohmann::json(server::AppState&, const nlohmann::json& messages, std::string_view directive)>
      inject_into_last_user_message;
  // The memory of the request's account that bears on the user text, added to the messages as a
  // finished completion adds it; nothing when memory holds none.
  std::function<boost::asio::awaitable<void>(server::AppState&, const RequestContext&, nlohmann::json& messages,
                                             const std::string& user_text)>
      recall_memory;
  // The messages, with the quality guard of repository shell-agent tasks added where it applies.
  std::function<nlohmann::json(server::AppState&, const nlohmann::json& messages)>
      add_coding_agent_quality_guard;
  // Blocking: the compile error of a Python source, or nothing (compiles, or no check possible).
  std::function<std::optional<std::string>(std::string_view source)> python_compile_error;
  // The seconds a plain chat reply may take.
  std::function<std::chrono::seconds()> chat_reply_budget;
  // Waits on the awaiting coroutine's executor; the reply time limit runs on it.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep_for;
  // The Ollama-style engines a streamed completion tries before the main chat lane, in order.
  std::vector<uint16_t> ollama_ports{lanes::kOllamaPorts.begin(), lanes::kOllamaPorts.end()};
  // Bounds one engine exchange of a streamed completion, the streamed reply included.
  std::chrono::seconds engine_stream_limit{90};
};

// The services of this build: the chat pipeline's and the lanes' where they exist; the absent
// ones (slash commands, the intent classifier) empty.
std::shared_ptr<const ChatRouteServices> default_chat_route_services();

// The current Unix time in milliseconds.
int64_t unix_now_ms();

// One non-streamed request answered by a local lane, each attempt taking its turn on the main lane
// with the node's lane keys: the answer text, or the failure.
boost::asio::awaitable<Result<std::string>> answer_through_main_lane_gate(server::AppState& state,
                                                                          sivo::chat::DirectRequest direct);

}  // namespace sivo::api::chat

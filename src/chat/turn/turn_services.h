// The services one server-sent-events chat turn calls that other parts of the system provide: the
// system prompt, the quick read and late routes, the window of the answering model, the stale
// check, the chat lane's readiness, and the clock, each a callback a test can put its own in; and
// the node's own reads and hand-offs (SseTurnNode). `default_sse_turn_services` wires the running
// server's. A callback left empty is a service that is absent, and the turn takes the path its own
// failure handling gives for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/decide/local_tagger.h"
#include "chat/reply/directive_injection.h"
#include "chat/turn/signals_slot.h"
#include "context/token_estimate.h"
#include "core/env.h"
#include "core/time.h"
#include "lanes/context_window.h"
#include "lanes/ollama_port_list.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

struct SseTurnRequest;

// The built system prompt of a turn: its text and whether the compact form was chosen.
struct TurnSystemPrompt {
  std::string block;
  bool compact = false;
};

// Why a stream turn's message is given the pre-think read, or none when nothing calls for it:
// the memory store reaches the message with the person's own facts, the local tagger fired or
// says the turn needs thinking about (`tags`: none when it did not run), or the message is a
// command or names a file path.
std::optional<std::string> sse_turn_read_reason(bool store_reaches, const std::optional<LocalTurnTags>& tags,
                                                std::string_view message);

// What only the running node does for a server-sent-events turn: the reads and hand-offs that need
// its database, lanes and operator. A turn without a node (tests) takes none of these steps: it is
// not read, no message is a command, nothing is handed on early, a lane that is down is not waited
// for, and the built-in default is its fallback model.
class SseTurnNode {
 public:
  virtual ~SseTurnNode() = default;
  // The turn-read gate: whether the pre-think read of the message runs (its "[Signals]" line is
  // logged either way), and the slot of the read it started, or of the empty record when none runs.
  virtual boost::asio::awaitable<SignalsSlot> read_turn(const SseTurnRequest& req) const = 0;
  // Starts computing the message's question embeddings in the background as soon as the turn
  // knows its message, so the recall finds them ready.
  virtual void start_question_embeddings(const SseTurnRequest& req) const = 0;
  // The reply of a slash command ("/note ...") or of a refused export request, which answers the
  // turn instead of a model; nothing for any other message.
  virtual boost::asio::awaitable<std::optional<std::string>> run_slash_command(
      const SseTurnRequest& req) const = 0;
  // Hands an image job to the operator when the tagger's answer (the one the turn-read gate got)
  // tags the message "make_image", and notes it in the list; the job id when one started.
  virtual boost::asio::awaitable<std::optional<int64_t>> media_handoff_by_tag(
      const SseTurnRequest& req, const std::optional<LocalTurnTags>& tags,
      context::MessageList& list) const = 0;
  // Hands a message that names files to the operator before the reply, and notes the running job
  // in the list; the job id when one started.
  virtual boost::asio::awaitable<std::optional<int64_t>> early_workspace_handoff(
      const SseTurnRequest& req, context::MessageList& list) const = 0;
  // Waits up to `limit` for the chat lane to come back after a model switch.
  virtual boost::asio::awaitable<bool> wait_for_lane_ready(uint16_t port,
                                                           std::chrono::seconds limit) const = 0;
  // The model a turn falls back to locally (the `active_model` setting, else the built-in default).
  virtual boost::asio::awaitable<std::string> fallback_chat_model() const = 0;
  // What a turn nothing answered says when the device has no chat model.
  virtual boost::asio::awaitable<std::optional<std::string>> missing_chat_model_note(
      std::string tried) const = 0;
};

// Which local Ollama server has a model: the one that has it loaded now, else the first that lists
// it; nothing when none does.
class OllamaPortLocator {
 public:
  virtual ~OllamaPortLocator() = default;
  virtual boost::asio::awaitable<std::optional<uint16_t>> locate(std::string model) const = 0;
};

struct SseTurnServices {
  const Clock* clock = &SystemClock::instance();
  const Env* env = &ProcessEnv::instance();
  // The node's own steps; none: the turn takes none of them.
  std::shared_ptr<const SseTurnNode> node;
  // The chat system prompt for this turn; absent: the list keeps only what the client sent.
  std::function<boost::asio::awaitable<std::optional<TurnSystemPrompt>>(const SseTurnRequest&)>
      build_system_prompt;
  // The web step: the lookup block for a message that needs the web; absent or nothing: no search.
  std::function<boost::asio::awaitable<std::optional<std::string>>(const SseTurnRequest&)> web_lookup;
  // The quick read on the prompt and the late routes that follow it, the read pinned to `slot`
  // of the chat lane when one is given (else to the conversation's); the routes add their notes
  // to the list. Absent: nothing is read or routed.
  std::function<boost::asio::awaitable<void>(const SseTurnRequest&, context::MessageList&,
                                             std::optional<uint32_t> slot)>
      quick_read_and_late_routes;
  // Reads ahead what resolving the answering model's window asks its engine first (a few seconds'
  // cache), so that read runs beside the turn's other reads; absent: nothing is read ahead.
  std::function<boost::asio::awaitable<void>(const SseTurnRequest&)> read_window_ahead;
  // The window of the model that answers, for a prompt of this estimate.
  std::function<boost::asio::awaitable<lanes::ContextWindowResolution>(const SseTurnRequest&,
                                                                       uint32_t prompt_tokens)>
      resolve_window;
  // Registers the turn as in flight; the returned hold unregisters it when the turn ends. Absent:
  // the turn is not counted.
  std::function<std::shared_ptr<void>()> hold_inflight_turn;
  // Told once, when the turn shows its first visible text.
  std::function<void()> first_visible_text;
  // The refusal text for a request that waited too long while the app slept; absent: never stale.
  std::function<std::optional<std::string>(uint64_t arrived_at_ms)> check_stale_request;
  // The chat lane answers its health probe (0.5 s).
  std::function<boost::asio::awaitable<bool>(uint16_t port)> probe_lane_ready;
  // The loopback ports of Ollama servers, in the order they are tried.
  std::vector<uint16_t> ollama_ports{lanes::kOllamaPorts.begin(), lanes::kOllamaPorts.end()};
  // Finds the Ollama server that has a model, asked first; absent: the ports keep their order.
  std::shared_ptr<const OllamaPortLocator> ollama_locator;
  // The base URL of a loopback port ("http://127.0.0.1:<port>"); tests map fixed ports elsewhere.
  std::function<std::string(uint16_t port)> base_url;
  // Stores the facts a "remember" request in the user text states, before the turn is answered;
  // absent: nothing is learned.
  std::function<boost::asio::awaitable<void>(const SseTurnRequest&)> learn_user_facts;
  // The turn's memory recall with its support check; absent: nothing is recalled.
  std::function<boost::asio::awaitable<RecallCheck>(const SseTurnRequest&)> recall_and_check_support;
};

// The running server's services over `state`.
SseTurnServices default_sse_turn_services(server::AppState& state);

// The node's `missing_chat_model_note`, read from its database off the io threads; both
// transports tell a turn that nothing answered with it.
std::function<boost::asio::awaitable<std::optional<std::string>>(std::string tried)> node_missing_model_note(
    server::AppState* app);

}  // namespace sivo::chat

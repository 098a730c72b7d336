// SessionTurnServices: everything one session chat turn calls that other parts of the system
// provide, in one record: admission, the model and window of the turn, the local lane call, and the
// finishing steps, each of which a test can replace; and the node's own steps (SessionTurnNode).
// `default_session_turn_services` wires the running server's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "chat/decide/local_tagger.h"
#include "chat/state/message_signals.h"
#include "chat/tools/facts_reply.h"
#include "chat/turn/device_routing.h"
#include "chat/turn/image_description.h"
#include "chat/turn/local_lane_services.h"
#include "chat/turn/post_turn_learning.h"
#include "chat/turn/reply_finishing.h"
#include "chat/turn/session_admission.h"
#include "chat/turn/session_provider_chain.h"
#include "chat/turn/turn_routing.h"
#include "lanes/context_window.h"

namespace sivo::chat {

// What only the running node does for a session turn: its account settings, its remote providers,
// its slash commands, the tool gate's repair, the learning after a reply and the prefill of the
// answer's prompt. A turn without a node takes none of these steps: thinking follows the default,
// every turn is answered locally, no message is a command, a near-miss tool call stays text and
// nothing is learned.
class SessionTurnNode {
 public:
  virtual ~SessionTurnNode() = default;
  // The account setting `thinking_enabled`, when set. Blocking.
  virtual std::optional<std::string> thinking_setting(const RequestContext& ctx) const = 0;
  // The account's agent list (the "agents" setting), for the main agent's model. Blocking.
  virtual std::optional<std::string> agents_setting(const RequestContext& ctx) const = 0;
  // The remote providers of the turn's account.
  virtual ProviderChainServices provider_chain(const RequestContext& ctx) const = 0;
  // The chat's own slash commands: the reply when the message is one, worded by `say` from
  // measured facts.
  virtual boost::asio::awaitable<std::optional<std::string>> slash_command(RequestContext ctx,
                                                                           std::string message,
                                                                           SayFromFacts say) const = 0;
  // The tool gate's rewrite of a near-miss tool call.
  virtual boost::asio::awaitable<std::optional<std::string>> repair_tool_call(std::string prompt) const = 0;
  // What the turn learns after its reply is saved, for the turn's account.
  virtual PostTurnLearningServices learning(const RequestContext& ctx) const = 0;
  // Saves the facts a message states about the person, for the turn's account, as the message's
  // signals read them (the phrase rules when the read did not run); the facts saved. Blocking.
  virtual std::vector<std::string> learn_personal_facts(const RequestContext& ctx,
                                                        const MessageSignals& signals,
                                                        const std::string& message) const = 0;
  // Starts, beside the turn's decision reads, the prefill of the turn's answer prompt on the chat
  // lane: `messages` end with the turn's own message.
  virtual void prefill_turn_answer(const boost::asio::any_io_executor& executor, int64_t conversation_id,
                                   std::vector<nlohmann::json> messages) const = 0;
};

struct SessionTurnServices {
  SessionAdmissionServices admission;
  LocalLaneServices lane;
  FinishingServices finishing;
  // The node's own steps; none: the turn takes none of them.
  std::shared_ptr<const SessionTurnNode> node;
  // The model the chat answers with when the frame names none.
  std::function<boost::asio::awaitable<std::string>()> active_model;
  // The context window of the model that answers, for a prompt of this estimate.
  std::function<boost::asio::awaitable<lanes::ContextWindowResolution>(std::string model,
                                                                       uint32_t prompt_tokens)>
      resolve_window;
  // Keeps the running conversation under the stable history cap, in place; absent: left as it is.
  std::function<boost::asio::awaitable<void>(int64_t conversation_id, std::string model,
                                             std::vector<nlohmann::json>& messages)>
      cap_history;
  // Starts, beside the session, the prefill of a conversation's next prompt on the chat lane: `messages` are
  // what that prompt starts with (system prompt and history). Absent: none.
  std::function<void(const boost::asio::any_io_executor& executor, int64_t conversation_id,
                     std::vector<nlohmann::json> messages)>
      prefill_next_turn;
  // The chat lane's slot count (the plan reads for itself whether the main agent answers chat in
  // the cloud). Blocking.
  std::function<uint32_t()> chat_slots;
  // The chat's web search and its light tools, for the tool and search step of a streamed answer.
  std::function<boost::asio::awaitable<web::WebSearchOutcome>(std::string query)> web_search;
  std::function<boost::asio::awaitable<tools::ChatToolResult>(
      const RequestContext& ctx, tools::ChatToolCall call, std::vector<std::string>& operator_work)>
      run_tool;
  // The routing services for the turn's account; absent: routing reads nothing beyond the message.
  std::function<TurnRoutingServices(const RequestContext& ctx)> routing;
  // The vision lane and the media folders that describe a message's pictures.
  ImageDescriptionServices images;
  // The memory that bears on a message, for the turn's account and conversation: the query's
  // recall, which shows the person's own entries when `personal` (the pre-think read asks about
  // their past) or when the store reaches the query by meaning or by words. Blocking. Absent: the
  // answer goes without recalled memory. The system message recall_memory_for_turn gives, none when
  // nothing is recalled.
  std::function<std::optional<nlohmann::json>(const RequestContext& ctx, int64_t conversation_id,
                                              const std::string& query, bool personal)>
      recall_memory;
  // Routes an ability the message's read named: on the window's own device or on another device
  // the turn's account paired with, its frame sent with `send_frame`; the description of the
  // dispatched call, or nothing. Absent: no ability call is routed.
  std::function<boost::asio::awaitable<std::optional<std::string>>(
      const RequestContext& ctx, DeviceAction call, DeviceAbilities abilities, std::string user_text,
      int64_t conversation_id, std::function<boost::asio::awaitable<bool>(nlohmann::json frame)> send_frame)>
      route_device;
  // The local tagger's labels for a message; none when it did not answer. Absent: never asked.
  std::function<boost::asio::awaitable<std::optional<LocalTurnTags>>(std::string message)> tag_message;
  // Starts the background read, on the chat lane at `port`, of whether the message asks for the
  // computer to be driven; its verdict is left, under the account, for the operator's later steps.
  // Absent: no read.
  std::function<void(const boost::asio::any_io_executor& executor, uint16_t port, int64_t account,
                     std::string message)>
      prefetch_desktop_route;
};

SessionTurnServices default_session_turn_services(server::AppState& state);

// The node's remote providers for one account, as both chat transports ask them: its enabled
// providers and fallbacks, the provider call with the node's outbound limit made with the turn's
// environment (the chat lane's own engine asked to report its prompt progress when
// `lane_prompt_progress`), and the providers' recorded state.
ProviderChainServices node_provider_chain_services(server::AppState& state, const RequestContext& ctx,
                                                   const Env& env = ProcessEnv::instance(),
                                                   bool lane_prompt_progress = false);

// Routing's services on the node for one account: the intent classifier and the semantic reads on
// the chat lane, the conversation's rows and the account's settings in the node's database.
TurnRoutingServices node_turn_routing_services(server::AppState& state, const RequestContext& ctx,
                                               uint16_t chat_port);

}  // namespace sivo::chat

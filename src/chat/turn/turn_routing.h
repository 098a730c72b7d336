// Turn routing: every admitted chat message that no direct request took is sorted here into one of
// four lanes (direct answer, operator, media, web). Routing picks the intent read the turn trusts
// (the client's or the server classifier's), shows the intent's acknowledgement, derives its flags
// from the message text, decides whether the turn needs the operator, may answer the turn itself
// by asking for facts a build cannot invent, and announces the lane with a "response_status"
// event. Every decision is logged as one "[Route]" or "[MissingInputs]" line on standard error.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/decide/semantic_read.h"
#include "chat/state/message_signals.h"
#include "chat/turn/off_io.h"

namespace sivo::chat {

// An intent label counts at this confidence; "chat" is confident at the second.
inline constexpr double kRouteLabelCountsAt = 0.72;
inline constexpr double kConfidentlyChatAt = 0.8;
// The missing-facts read: its output allowance and time limit.
inline constexpr uint32_t kMissingInputsMaxTokens = 80;
inline constexpr std::chrono::milliseconds kMissingInputsLimit{2200};

enum class TriageRoute : uint8_t { direct = 0, operator_work = 1, media = 2, web = 3 };
// "direct", "operator", "media", "web".
std::string_view triage_route_name(TriageRoute route);

struct Stage1Triage {
  TriageRoute route = TriageRoute::direct;
  bool deep_think = false;
  std::string_view reason = "simple_recall_or_direct_answer";
};

// What routing reads of one message and its turn.
struct RouteMessage {
  std::string text;
  std::optional<std::string> mode;
  nlohmann::json semantic_intent;   // the client's intent object, or null
  nlohmann::json interaction_turn;  // as sent, or null
  nlohmann::json attachments;       // array, or null
  bool web_switch = false;
  int64_t conversation_id = 0;
  int64_t user_message_id = 0;  // the saved user message of the turn
};

// The routing record of one turn.
struct TurnRouteRecord {
  nlohmann::json intent;  // null: no intent
  bool mode_flag = false;
  bool client_fast_route_operator = false;
  bool intent_operator = false;
  bool media_image_intent = false;
  bool media_video_intent = false;
  bool video_with_audio = false;
  bool media_reference = false;
  bool operator_by_name = false;
  bool names_own_tool = false;
  bool other_slash_command = false;
  std::optional<std::string> prefix;
  std::optional<std::string> ack;
  bool keywords = false;
  std::optional<std::string> previous_assistant_text;
  bool asked_missing_inputs = false;
  bool prior_operator_work = false;
  bool follow_up_build = false;
  bool wants_operator = false;
  bool needs_operator = false;
  bool names_a_path = false;
  // The node's desktop-route reads hold that the request needs the computer driven.
  bool drives_computer = false;
  bool operator_lane = false;  // needs_operator, mode_flag or a role prefix
  bool media_lane = false;
  bool web_lane = false;
  Stage1Triage triage;
  std::string status_text;
  uint64_t elapsed_ms = 1;
};

// The label test: the normalised label equals `label` with a confidence of at least 0.72.
bool intent_is(const nlohmann::json& intent, std::string_view label);
// The label is "chat" with a confidence of at least 0.8.
bool confidently_chat(const nlohmann::json& intent);
// Kind "audio", an "audio/" MIME type, or an audio file extension (any case).
bool is_audio_attachment(const nlohmann::json& attachment);
// A word (letters, digits, underscores) beginning "shot_", or beginning "media_" of 30+ characters.
bool names_media_reference(std::string_view text);
// The message, leading white space dropped, begins "operator," or "operator:".
bool addresses_operator_by_name(std::string_view text);
// The message names one of the system's own computer-control tools.
bool names_own_computer_tool(std::string_view text);
// A slash command other than "/op ", "/operator " and "/plan ".
bool is_other_slash_command(std::string_view text);
// The sub-agent role of a role word at the start of the message.
std::optional<std::string> role_prefix(std::string_view text);
// Conversation, DigitalWork, AskFirst or Unknown.
std::string_view work_kind_name(const MessageSignals& signals);

// Chooses the intent (step "intent choice"); `server_read` is the classifier's read, null when it
// gave none or was not asked. Whether the classifier must be asked at all is `needs_server_read`.
bool needs_server_read(const nlohmann::json& client_intent);
nlohmann::json choose_intent(const nlohmann::json& client_intent, const nlohmann::json& server_read,
                             bool& client_fast_route_operator);

// The flags that follow from the message alone and the chosen intent.
void derive_message_flags(TurnRouteRecord& route, const RouteMessage& message);

// Whether the message carries on an earlier build or answers a build question.
bool is_follow_up_build(const MessageSignals& signals, bool asked_missing_inputs, bool prior_operator_work,
                        const std::optional<std::string>& previous_assistant_text);

// The operator wish and the decision, with their log lines.
void decide_operator(TurnRouteRecord& route, const MessageSignals& signals);
// The same decision, quietly: whether the turn needs the operator.
bool operator_needed(const TurnRouteRecord& route, const MessageSignals& signals);

// The lane and the thinking of the turn (the shared route decision, read with these signals).
Stage1Triage stage1_triage(bool operator_lane, bool media_lane, bool web_lane, bool thinking_enabled,
                           const MessageSignals& signals, std::string_view text);

// The status line: the client's `interaction_turn.status_text` when given, else the route's line.
std::string route_status_text(const nlohmann::json& interaction_turn, TriageRoute route, bool deep_think,
                              std::string_view text);

// The questions of a missing-facts reply: the first "[...]" parsed as a JSON array, strings
// trimmed and kept at 1 to 90 bytes and fewer than 13 words; at most three.
std::vector<std::string> parse_missing_inputs_reply(std::string_view reply);
// The system message of the missing-facts read.
std::string_view missing_inputs_prompt();
// The system message that words the question for the person.
std::string missing_inputs_question_prompt(std::string_view message,
                                           const std::vector<std::string>& questions);

// The running average of triage time: the first sample as it is, then (3 x average + sample) / 4;
// 0 stands for no sample yet.
uint32_t next_triage_average(uint32_t average, uint64_t sample);

// {"type":"response_status","content","elapsed_ms","stage1_triage":{...}}.
nlohmann::ordered_json response_status_event(const TurnRouteRecord& route);

// The settings keys routing keeps per conversation.
std::string missing_inputs_asked_key(int64_t conversation_id);
std::string continuous_mandate_key(int64_t conversation_id);

// What routing calls beyond the message; an absent service is one this node does not have, and
// its reading counts as "no" or "unknown".
struct TurnRoutingServices {
  // The server classifier's read of {"text", "surface": "chat"}.
  std::function<boost::asio::awaitable<nlohmann::json>(std::string text)> classify;
  // The conversation's newest rows, oldest first (id, role, content). Blocking.
  std::function<nlohmann::json(int64_t conversation_id, int64_t limit)> recent_messages;
  // A setting of the turn's account. Blocking.
  std::function<std::optional<std::string>(const std::string& key)> read_setting;
  std::function<void(const std::string& key, const std::string& value)> write_setting;
  // Whether the conversation has an operator session that finished (done, partial, incomplete).
  // Blocking.
  std::function<bool(int64_t conversation_id)> finished_operator_session;
  // Whether the node's desktop-route reads (filled by the read the turn started beside it, or by an
  // operator run of the same request) hold that the message needs the computer driven.
  std::function<bool(const std::string& text)> needs_computer_driven;
  // The semantic lane read of the missing-facts check, on this chat port.
  std::function<boost::asio::awaitable<SemanticReadOutcome>(SemanticReadRequest)> semantic_read;
  uint16_t chat_port = 0;
  // Words a reply without streaming; empty when nothing answered.
  std::function<boost::asio::awaitable<std::string>(nlohmann::json messages)> word_reply;
  // Runs a blocking step on the node's blocking pool; none: inline.
  BlockingSteps off_io;
  // The process-wide running average of triage time.
  std::atomic<uint32_t>* triage_average_ms = nullptr;
};

// What routing ended with.
struct RoutingOutcome {
  TurnRouteRecord route;
  // Set when routing answers the turn itself: the reply asking for the missing facts.
  std::optional<std::string> missing_inputs_reply;
};

// Steps before the pre-think signals are needed: the intent, its acknowledgement (sent through
// `send_ack` as thinking text), the message flags and the conversation's last messages.
boost::asio::awaitable<void> route_before_signals(
    TurnRouteRecord& route, const RouteMessage& message, const TurnRoutingServices& services,
    const std::function<boost::asio::awaitable<void>(const std::string& ack)>& send_ack);

// The rest once the signals are in: the operator decision, the standing mandate, the lane, the
// missing facts and the status line. `elapsed_ms` is read once triage ended.
boost::asio::awaitable<RoutingOutcome> route_after_signals(TurnRouteRecord route, const RouteMessage& message,
                                                           const MessageSignals& signals,
                                                           bool thinking_enabled,
                                                           const TurnRoutingServices& services,
                                                           const std::function<uint64_t()>& elapsed_ms);

}  // namespace sivo::chat

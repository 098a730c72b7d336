// The accounting and saving of an answered chat turn in a WebSocket session: its timings, output
// tokens, speed and cost; the trace and turn clock lines; the "usage" event; the companion record;
// the assistant row with its mirror, the transcript, the conversation's context snapshot and the
// detached KV slot save; and the conversation's usage row. Database writes report nothing to the
// client: a failed one is logged and the turn goes on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "chat/state/turn_clock.h"
#include "chat/turn/chat_socket_session.h"
#include "chat/turn/session_admission.h"
#include "context/token_estimate.h"
#include "core/result.h"
#include "db/database.h"
#include "db/stores/chat_turn_rows.h"
#include "lanes/context_window.h"
#include "server/companion_state.h"

namespace sivo::context {
class HandoffFiling;
}

namespace sivo::chat {

// Transcripts keep the newest this many request messages, each content cut to this many characters.
inline constexpr size_t kTranscriptMessages = 40;
inline constexpr size_t kTranscriptContentChars = 2000;
// A context snapshot needs a request of this many messages and a summary of this many characters.
inline constexpr size_t kSnapshotMinMessages = 8;
inline constexpr size_t kSnapshotMinSummaryChars = 120;
inline constexpr size_t kSnapshotHandoffChars = 10'000;
inline constexpr size_t kSnapshotStoredChars = 12'000;

// What the model call, context fitting and finishing steps recorded about the turn.
struct TurnAccountingFigures {
  std::string model;            // the turn's model name
  std::string response_source;  // which road produced the answer
  std::chrono::steady_clock::time_point model_request_start;
  std::optional<uint64_t> model_first_token_ms;    // after the model request start
  std::optional<uint64_t> turn_first_response_ms;  // when the first answer frame reached the client
  uint32_t prompt_tokens = 0;
  lanes::ContextWindowResolution window;
  nlohmann::ordered_json context_ledger = nlohmann::ordered_json::object();
  nlohmann::ordered_json agentic_context_plan = nlohmann::ordered_json::object();
  uint64_t recall_ms = 0;
  uint64_t context_probe_ms = 0;
  std::string workload = "general";
  std::string context_mode;
  size_t history_messages = 0;
  size_t request_messages = 0;
  std::optional<uint64_t> engine_prompt_n;  // the engine's "/timings/prompt_n", when it reported one
  bool model_answered = false;
  uint32_t attempt = 1;
};

struct TurnTimings {
  uint64_t time_ms = 0;
  uint64_t model_ttft_ms = 0;
  uint64_t ttft_ms = 0;
  uint64_t pre_model_ms = 0;
  uint64_t turn_ttft_ms = 0;
  uint32_t output_tokens = 1;
  std::string speed_tps;  // one decimal, at least "0.1"
};

// The figures at `now` for an answer buffer; pure.
TurnTimings compute_turn_timings(const TurnAccountingFigures& figures,
                                 std::chrono::steady_clock::time_point turn_start,
                                 std::chrono::steady_clock::time_point now, std::string_view answer);

// USD for the tokens: only provider-qualified names (with "/") are priced, by the longest model
// name of the price table that the lower-cased model part equals or begins with before a "-";
// a model the table does not know, and anything else, costs 0.
double turn_cost_usd(std::string_view model, uint32_t prompt_tokens, uint32_t output_tokens);

// The "[ChatTrace] ..." line.
std::string chat_trace_line(const TurnAccountingFigures& figures, const TurnTimings& timings);

// Marks the end of the turn on its clock: "first_decode" at turn_ttft_ms, "first_answer_frame" at
// the first response when a model answered with text, "done" now, "deadline_missed" now when the
// first-answer promise was missed.
void mark_turn_clock_end(TurnClock& clock, const TurnAccountingFigures& figures, const TurnTimings& timings,
                         std::string_view answer);
// The "[TurnClock] ..." line.
std::string turn_clock_line(const TurnClock& clock, std::string_view transport, std::string_view model,
                            uint32_t attempt);
// The "turn_clock" object of the usage event.
nlohmann::ordered_json turn_clock_json(const TurnClock& clock, uint32_t attempt);

// The "usage" event, keys in their fixed order.
nlohmann::ordered_json build_usage_event(const TurnAccountingFigures& figures, const TurnTimings& timings,
                                         double cost_usd, const TurnClock& clock);

// Step "timings": computes the figures, keeps a non-zero window as the last known one, records the
// conversation's prompt size, refreshes the session's activity, prints [ChatTrace], marks the clock
// and prints [TurnClock].
TurnTimings measure_session_turn(ChatSocketSession& session, ChatTurnStart& turn,
                                 const TurnAccountingFigures& figures, std::string_view answer);

// Sends the usage event as one text frame; false when the client is gone (which marks it gone).
boost::asio::awaitable<bool> send_usage_event(ChatSocketSession& session,
                                              const nlohmann::ordered_json& usage);

// The companion record's update for one answered message at `unix_secs`. `award` evaluates the
// achievements (none exist yet: may be empty); it runs on a day change and after the update.
void update_buddy_record(server::CompanionState& buddy, int64_t unix_secs,
                         const std::function<void(server::CompanionState&)>& award = {});
// "day_" followed by the whole days since the Unix epoch.
std::string buddy_day(int64_t unix_secs);

// The transcript's messages_json: the newest 40 messages, each string content over 2000
// characters cut (marked); "JSON serialize error: ..." when it cannot be written.
std::string transcript_messages_json(const context::MessageList& request_messages);
// The structured handoff summary of the request (cut to 12000 characters, marked), or none when
// the request has fewer than 8 messages or the summary fewer than 120 characters. The handoff
// consults the node's section filing when one is given.
std::optional<std::string> context_snapshot_summary(const context::MessageList& request_messages,
                                                    context::HandoffFiling* filing = nullptr);
// The floor and the cut of a snapshot summary: none under 120 characters, else at most 12000 (marked).
std::optional<std::string> snapshot_summary_to_store(std::string_view summary);

// What the saving step stores.
struct TurnSaveInputs {
  std::string final_answer;
  context::MessageList request_messages;  // the turn's request, as sent to the model
  std::string model;
  std::optional<std::string> attachments;  // {"web_sources": [...], "web_images": [...]} when cited
  // Evaluates achievements on the companion record; may be empty.
  std::function<void(server::CompanionState&)> award_achievements;
};

// Step "saving": the companion record; then, with a conversation, the user's message as the newest
// user row, the assistant row and its mirrored "done", the transcript and the context snapshot;
// and the detached KV slot save "turn_complete". The assistant row's id when stored.
boost::asio::awaitable<std::optional<int64_t>> save_session_turn(ChatSocketSession& session,
                                                                 const ChatTurnStart& turn,
                                                                 TurnSaveInputs inputs);

// Step "usage row": the conversation_usage row of a turn with a conversation.
boost::asio::awaitable<void> record_session_turn_usage(ChatSocketSession& session, const ChatTurnStart& turn,
                                                       const TurnAccountingFigures& figures,
                                                       const TurnTimings& timings, double cost_usd);

}  // namespace sivo::chat

// The history cut and context fit of a socket chat turn: the window a turn's history is measured
// against (raised for a large history), the compaction gate, the cap on the number of messages
// kept, the light message list of a small turn, and the final fit test that refuses a request
// that cannot fit rather than sending it cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "context/compaction_record.h"
#include "context/context_budget.h"
#include "context/token_estimate.h"

namespace sivo::chat {

inline constexpr uint32_t kSmallestTurnWindow = 2048;
inline constexpr uint32_t kLargestTurnWindow = 1'048'576;
// A large history raises the window to 2 x used + 8192, never beyond this.
inline constexpr uint32_t kRaisedWindowCeiling = 262'144;
// The light message list keeps this many history messages.
inline constexpr size_t kLightHistoryMessages = 8;

// The lane's window held to 2048..1,048,576, then raised to 2 x used + 8192 (at most 262,144)
// when that is larger.
uint32_t history_cut_window(uint32_t lane_window, uint32_t used_tokens);

// How the compaction gate goes on when the compaction by meaning changed nothing: the history is
// compressed (the device's `history_snip` feature switch, on by default) or only its oldest whole
// turns are trimmed.
enum class HistoryShortening { compress, trim };

// The most messages a history keeps in a window of this size (24 below 8192 ... 640 from 524,288).
uint32_t history_count_cap(uint32_t window);

// The count cap cuts only a long list whose tokens pass 0.8 of what a 262,144-token window can
// hold, whatever the turn's window.
bool history_count_cap_fires(size_t message_count, uint32_t cap, uint32_t used_tokens);

// What the first pass did to the list.
struct HistoryCutOutcome {
  uint32_t window = 0;
  uint32_t used_before = 0;
  uint32_t used_after = 0;
  size_t messages_before = 0;
  size_t messages_after = 0;
  bool compacted = false;  // the gate fired
  bool count_capped = false;
  bool cut() const { return messages_after != messages_before || used_after != used_before; }
};

// The first pass, in place: above 0.8 of the window's capacity the history is compacted by meaning,
// else shortened as `shortening` says, and, when still above, its oldest turns trimmed; then the
// count cap keeps the first message and the last cap - 1. Logs a "[HistoryCut]" line for each step
// that fires.
HistoryCutOutcome cut_turn_history(std::string_view model, context::MessageList& messages,
                                   uint32_t lane_window, HistoryShortening shortening);

// The compaction by meaning, in place, with the messages' own sections (each one's kind and
// scores), against `budget` (whose `prompt_tokens` is the list's estimate before and after): older
// replies are digested and the oldest dropped by what they hold, rather than whole turns lost from
// the top. Cuts go into `record` when given. Logs "[HistoryCut] compacted by meaning: len=a->b
// used=c->d" and returns true when it changed the list.
bool compact_history_by_meaning(std::string_view model, context::MessageList& messages,
                                context::ContextBudget& budget, context::CompactionRecord* record = nullptr);

// The second look when the lane runs with a smaller window than the model's: a window of the
// lane's size (raised to at least 8192, never beyond the model's) with reply room max(512,
// window / 6) but at most `reply_limit`; when its capacity is below the list's tokens the history
// is compacted again against it, as the first pass compacts. True when it compacted.
bool compact_for_lane_window(std::string_view model, context::MessageList& messages, uint32_t lane_window,
                             uint32_t model_window, uint32_t reply_limit, HistoryShortening shortening);

// What decides a light turn.
struct LightContextInputs {
  size_t history_messages = 0;  // the turn's history, this message not counted
  bool routed_direct = true;
  bool deep_think = false;
  bool has_research_context = false;
  bool interactive = true;
  std::string_view message;
  bool asks_about_own_past = false;
  bool corrects_earlier_statement = false;
  bool guarded = false;
  bool may_be_light = true;  // the conversation has not yet needed the full context
  // The message carries recalled memory, whose block leans on the rules the full system prompt
  // pins for it: the short system text has none, and a small model then repeats the block.
  bool carries_recall = false;
};
bool light_context_fits(const LightContextInputs& in);
// What the message alone decides of a light turn: short enough, and naming no file path. A turn
// that admits a message before it is routed knows this much already.
bool message_may_be_light(std::string_view message);

// The light list: the short system text and the last eight messages of `messages` that are not
// system messages.
context::MessageList light_message_list(std::string_view system_text, const context::MessageList& messages);

// The final fit test against the effective window: when the list does not fit, its oldest whole
// turns are dropped (in place) until it does; none when it fits then, else the refusal the client
// receives as its "done" text (logged with the figures), the list left as it came.
std::optional<std::string> refuse_unfit_request(std::string_view model, context::MessageList& messages,
                                                uint32_t window, uint32_t reply_limit);

// The words of a turn refused for its size, as both chat transports send them: the room the
// conversation has and the tokens the message needs.
std::string unfit_request_refusal(uint32_t room, uint32_t need);

}  // namespace sivo::chat

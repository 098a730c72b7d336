// The per-turn notes of a socket chat turn: short private texts added to the last user message,
// in a fixed order, that tell the model what holds for this turn only (the machine's live state,
// who is typing, an identity-safety warning, the compact prompt's rule lines, specifics settled
// earlier in the conversation, the premise check, the stated requirements, the standing rules,
// the exact-output contract, a named file path, missing-tool and benchmark guidance, and the exact
// words the reply must not contain). Which notes are added depends on the message, the pre-think
// read and the conversation's stored data; the stored data is read (and the speaker name and
// standing rules written) by `gather_turn_note_facts`.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/state/message_signals.h"
#include "context/token_estimate.h"
#include "core/request_context.h"
#include "core/time.h"

namespace sivo::db {
class Database;
}

namespace sivo::chat {

// A conversation keeps at most this many standing rules; the oldest go first.
inline constexpr size_t kMaxStandingRules = 8;

// What the notes are made from.
struct TurnNoteInputs {
  std::string_view message;                   // this turn's message, as the user wrote it
  const MessageSignals* signals = nullptr;    // the pre-think read (none: nothing known)
  std::optional<std::string> live_telemetry;  // gathered when the read asks about this machine
  std::optional<std::string> speaker_name;    // the person typing, when known (not a placeholder)
  std::optional<std::string> account_holder_name;
  std::optional<std::string> rating_preferences;  // what the account's response ratings ask
  bool compact_prompt = false;                    // the session's system prompt is the compact variant
  bool voice_turn = false;
  std::vector<std::string> settled_specifics;  // the conversation's stored decisions
  std::vector<std::string> standing_rules;     // the conversation's rules, this turn's included
};

// The arithmetic the message asks, worked out by the calculator, under its head: a small model
// multiplies badly, and the device does not. None when the message asks no arithmetic.
std::optional<std::string> worked_arithmetic_note(std::string_view message);

// The notes before the exact-output contract and those after it, each in its order.
struct TurnNotes {
  std::vector<std::string> before_contract;
  std::vector<std::string> after_contract;
};
TurnNotes build_turn_notes(const TurnNoteInputs& in);

// `messages` with the notes added to the last user message (each once), the exact-output and
// JSON-only directives between the two groups. Each addition is counted in `injected_chars`.
context::MessageList add_turn_notes(const context::MessageList& messages, const TurnNotes& notes,
                                    std::atomic<uint64_t>& injected_chars);

// The stored rules with `directive` added at the end unless already there (ASCII case ignored),
// the oldest dropped beyond eight. Blank or non-text entries of `stored` are left out.
std::vector<std::string> updated_standing_rules(const nlohmann::json& stored,
                                                const std::optional<std::string>& directive);

// The stored decisions column as lines: a JSON array of texts, else one decision per non-blank
// line (a leading "- " or "* " dropped).
std::vector<std::string> settled_specifics_lines(std::string_view stored);

// The words a reply must not contain, as the note writes them: a JSON array of texts.
std::string banned_texts_note(const std::vector<std::string>& banned);

// What the conversation's stored data gives the notes.
struct TurnNoteFacts {
  std::optional<std::string> speaker_name;
  std::optional<std::string> account_holder_name;
  std::optional<std::string> rating_preferences;
  std::vector<std::string> settled_specifics;
  std::vector<std::string> standing_rules;
};

// Blocking. Stores the writer's name the read gave (a conversation id of at least 1 only), reads
// the stored speaker name when this turn gave none (a placeholder counts as none), the account
// holder's name, the note the account's response ratings make, the settled specifics, and the
// standing rules with the read's new directive added
// and stored under "standing_directives:{id}" for the account of `ctx`. A failed read or write
// skips only what it would have given.
// The rating preferences are read from the memory store on `clock` (the node's).
TurnNoteFacts gather_turn_note_facts(db::Database& db, const RequestContext& ctx, int64_t conversation_id,
                                     const MessageSignals& signals, const nlohmann::json& stored_rules,
                                     const Clock& clock);

// A few lines on this machine's state read from /proc (load, memory, uptime, processors), or
// none when nothing could be read.
std::optional<std::string> gather_machine_telemetry(const std::string& proc_root = "/proc");

}  // namespace sivo::chat

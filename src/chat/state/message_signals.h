// MessageSignals: the pre-think reading of one user message that a turn consults (what the message
// asks for, which device action it names, what the reply should look like). The read that fills it
// runs on the decision lane and is not part of the turn plumbing: turns reach it through the
// MessageSignalsReader seam, and without a reader they go on with the empty record.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::chat {

enum class SignalAnswer { unknown, yes, no };
enum class MediaKind { none, image, video, model_3d, audio };
enum class WorkKind { conversation, digital_work };

// The one table of the decision reads' words: what a read's reply and the stored and logged
// readings spell each value as. The reading of a word is exact (callers lower-case or trim first
// where their read allows it); a word outside the table reads as none.
std::string_view media_kind_word(MediaKind kind);  // "none", "image", "video", "3d", "audio"
std::optional<MediaKind> read_media_kind(std::string_view word);
std::string_view work_kind_word(WorkKind kind);  // "conversation", "digital_work"
std::optional<WorkKind> read_work_kind(std::string_view word);
// The words of a reading that may be missing: the pre-think read logs a missing value as "unset"
// and a yes/no answer as "true"/"false"; the quick read logs "unknown" and "yes"/"no". Both spell
// the kinds as the table does.
struct ReadingWords {
  std::string_view missing;
  std::string_view yes;
  std::string_view no;
};
inline constexpr ReadingWords kPrethinkReadingWords{"unset", "true", "false"};
inline constexpr ReadingWords kQuickReadingWords{"unknown", "yes", "no"};
std::string_view reading_word(SignalAnswer answer, const ReadingWords& words);
std::string_view reading_word(const std::optional<MediaKind>& kind, const ReadingWords& words);

// How a message answers the assistant's previous question.
enum class ReplyKind { none, go_ahead, cancel, delegate, answer };

enum class CountedUnit { letters, words, sentences, items };
enum class CountedBound { at_most, at_least, exactly };

// A countable limit the message sets on the reply ("in at most 3 sentences").
struct CountedLimit {
  CountedUnit unit = CountedUnit::words;
  CountedBound bound = CountedBound::at_most;
  uint32_t count = 0;  // up to 100000
  std::optional<std::string> target;
};

struct MessageSignals {
  bool ran = false;     // the read produced this record
  bool unsure = false;  // the read was unsure of its result
  std::optional<std::string> name;  // the writer's own name, when the message states it
  ReplyKind reply = ReplyKind::none;
  std::optional<MediaKind> makes_media;
  std::optional<WorkKind> work_kind;  // none: undecided
  SignalAnswer needs_user_facts_first = SignalAnswer::unknown;
  std::vector<std::string> questions_first;  // at most three, only the writer can answer them
  bool child_identity_risk = false;
  bool revises_prior_work = false;
  bool corrects_earlier_statement = false;
  bool continuous_mandate = false;
  SignalAnswer ask_time = SignalAnswer::unknown;
  SignalAnswer asks_weather = SignalAnswer::unknown;
  SignalAnswer asks_about_this_machine = SignalAnswer::unknown;
  std::vector<std::string> requirements;         // at most four
  std::optional<std::string> standing_directive;  // a lasting rule for every reply
  std::optional<std::string> premise_note;        // set only by the premise check
  bool needs_thought = false;                     // set only by the local tagger
  std::optional<std::string> device_action;
  std::optional<std::string> device_target;
  std::optional<std::string> device_argument;
  SignalAnswer brief_reply = SignalAnswer::unknown;
  SignalAnswer needs_deliberation = SignalAnswer::unknown;
  SignalAnswer wants_pictures = SignalAnswer::unknown;
  bool needs_current_facts = false;
  bool asks_about_own_past = false;
  bool only_states_personal_facts = false;
  std::vector<std::string> recall_topics;
  std::vector<std::string> about_the_person;         // "name: value"
  std::optional<std::vector<CountedLimit>> counted;  // at most four
  std::string no_read_reason;                        // why no read ran (empty record only)
  std::chrono::steady_clock::time_point made_at{};
};

// The process-wide values of the pre-think read: its adaptive time limit, the cost of the last full
// read, the run of failed full reads, the turn counter and two once-flags.
struct PrethinkCounters {
  std::atomic<uint32_t> limit_ms{1500};
  std::atomic<int64_t> last_cost_ms{0};
  std::atomic<uint32_t> failures{0};
  std::atomic<uint64_t> turns{0};
  std::atomic<bool> decision_lane_start_spawned{false};
  std::atomic<bool> narrowed_skip_logged{false};
};

// The empty record: nothing known, with the reason no read ran.
MessageSignals new_message_signals(std::string reason, std::chrono::steady_clock::time_point made_at = {});

// What the pre-think read is given for one message.
struct MessageSignalsRequest {
  std::string message;
  std::optional<std::string> previous_reply;  // the conversation's latest assistant reply
  std::string abilities_sentence;             // the window's abilities as one prompt sentence
};

// The pre-think read (the decision subsystem provides it); empty until it exists.
using MessageSignalsReader = std::function<boost::asio::awaitable<MessageSignals>(MessageSignalsRequest)>;

}  // namespace sivo::chat

// The one shrinker of a message list close to filling its window. Its stages, of growing
// severity: clear old tool outputs, cut long old replies, merge neighbours of one role, fold old
// turns into a structured handoff, fold the middle between a kept head and tail into one note
// (the emergency trim to the last four is one such fold), and for a retry drop the older half of
// the history. Each caller keeps its own policy: which stages run, above which usage ratio, how a
// reply is cut, how the middle is folded and whether the ratio is measured again between stages.
// The cascade of the operator's lane requests is one policy, the chat history's shortening
// another, the operator transcript's compaction (a middle fold with its own note) a third.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context_budget.h"
#include "context/token_estimate.h"

namespace sivo::context {

// What the cascade keeps between calls; the node owns one, so two nodes keep their own.
struct CascadeState {
  // Consecutive calls that ended above 0.95 of the usable window.
  std::atomic<uint64_t> emergency_streak{0};
};

// How long old replies are cut: the messages at the end left alone, the longest text kept whole,
// and the form of the cut (the first 500 characters and the original size, or the first 100 and
// last 50 characters around kTruncatedMarker, JSON re-indented first).
struct ReplyCut {
  enum class Form { prefix_and_size, head_and_tail };
  size_t keep_last = 8;
  size_t above_bytes = 500;
  Form form = Form::prefix_and_size;
};

// How the middle of a list is folded: the messages kept at its start, the last ones kept, and the
// one message the span between becomes.
struct MiddleFold {
  // How many messages at the start stay (the list as it stands).
  std::function<size_t(const MessageList&)> head;
  size_t keep_last = 4;
  // A kept tail never opens on a message this names (a tool result whose call would be folded):
  // its start moves past such messages, and back over them when none but the last is left.
  // Absent: the tail is the last `keep_last` messages as they stand.
  std::function<bool(const nlohmann::json&)> answers_a_call;
  // The note for messages [head, tail_from) of the list.
  std::function<nlohmann::json(const MessageList&, size_t head, size_t tail_from)> note;
};

enum class ShrinkStep {
  clear_old_tool_outputs,
  cut_old_replies,
  merge_neighbours,
  fold_old_turns,
  fold_middle,
  emergency_trim
};

// A stage runs when the usage ratio is above `above`.
struct ShrinkStage {
  ShrinkStep step;
  float above;
};

struct ShrinkPolicy {
  std::vector<ShrinkStage> stages;  // in the order they run
  ReplyCut reply_cut;
  MiddleFold middle_fold;  // for a fold_middle stage
  // The ratio measured again after each stage; false: the first measure decides every stage.
  bool remeasure = true;
};

// Runs the policy's stages on `messages` in place, each while `ratio()` is above its threshold;
// the last ratio measured.
float shrink_messages(MessageList& messages, const ShrinkPolicy& policy, const std::function<float()>& ratio);

// The cascade's policy: clear above 0.7, cut above 0.8, merge above 0.85, fold above 0.9,
// measured again after each stage (compress_conversation trims above 0.95 after it).
const ShrinkPolicy& cascade_policy();

// Changes `messages` in place; works on a copy of `budget`. After three emergency trims in a row
// (counted in `state`) it stands back (emergency trims that keep failing only destroy context),
// but only while the pressure stays above 0.95: once the list fits again the streak resets and the
// cascade runs.
void compress_conversation(std::string_view model, MessageList& messages, const ContextBudget& budget,
                           CascadeState& state);

// The stages on their own (each without its ratio test), in cascade order.
void clear_old_tool_outputs(MessageList& messages);
void cut_old_replies(MessageList& messages, const ReplyCut& cut);
// The cascade's cut: the last eight left alone, above 500 bytes the first 500 characters and the size.
void truncate_old_replies(MessageList& messages);
void merge_neighbours(MessageList& messages);
void fold_old_turns(MessageList& messages);
// Messages [head, tail_from) become the fold's note; false (the list unchanged) when the head
// reaches the tail.
bool fold_middle(MessageList& messages, const MiddleFold& fold);
// The middle fold that keeps a leading system message and the last four, with a note of how many
// went.
void emergency_trim(MessageList& messages);

// The marker put between the head and the tail of a reply cut in the head_and_tail form.
inline constexpr std::string_view kTruncatedMarker =
    "\n...\n[truncated, showing first and last portions]\n...\n";
// One message's text in the head_and_tail form: JSON is re-indented first; above 200 bytes it
// becomes its first 100 characters, the marker and its last 50 characters.
std::string shorten_bulky_text(std::string_view content);

// A retry's shrink: the leading system messages, then the history from the first user message at
// or after its middle.
struct HalvedHistory {
  MessageList messages;  // the leading system messages, then the kept history
  size_t dropped = 0;    // history messages left out
};
// Nothing when there is no older half to drop.
std::optional<HalvedHistory> drop_older_history_half(const MessageList& messages);

}  // namespace sivo::context

// The chat history's policy of the message-list shrinker.
#include "chat/context/history_compress.h"

#include "context/cascade_compress.h"

namespace sivo::chat {
namespace {

// The pressure is read once: above 0.8 bulky old tool and assistant texts (over 400 bytes, outside
// the last six messages) keep their head and tail; above 0.9 older turns are folded.
const context::ShrinkPolicy kHistory{
    .stages = {{context::ShrinkStep::cut_old_replies, 0.8f}, {context::ShrinkStep::fold_old_turns, 0.9f}},
    .reply_cut = {.keep_last = 6, .above_bytes = 400, .form = context::ReplyCut::Form::head_and_tail},
    .remeasure = false};

}  // namespace

void cascade_compress_history(context::MessageList& messages, const context::ContextBudget& plan) {
  const float pressure = context::context_usage_ratio(plan);
  (void)context::shrink_messages(messages, kHistory, [pressure] { return pressure; });
}

}  // namespace sivo::chat

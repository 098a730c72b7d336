// Directives and private context appended to the latest user message of a model request, each
// at most once per request, wrapped in a system-reminder block and logged with the running total
// of bytes injected into the node's requests (the counter the caller passes; the node's chat
// caches hold one).
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "context/token_estimate.h"

namespace sivo::chat {

// A model request's messages: {"role", "content", ...} objects in order.
using ChatMessages = context::MessageList;

inline constexpr std::string_view kExactOutputDirective =
    "The latest user request is an exact-output task. Reply with exactly the requested text or "
    "exact file contents and nothing else. Do not add labels, quotes, markdown, explanations, or "
    "extra punctuation.";
inline constexpr std::string_view kExactOutputHistoricalDirective =
    "A previous exact-output request in this conversation is historical only. Do not repeat that "
    "old exact reply unless the latest user message explicitly asks for it again. Answer the "
    "latest user message normally.";
inline constexpr std::string_view kJsonOnlyDirective =
    "The latest user request is a JSON-only output contract. Reply with raw valid JSON only. Do "
    "not wrap it in a Markdown code fence, do not add a language label, and do not add "
    "commentary.";
extern const std::string_view kNothingRecalledDirective;

// A copy of `messages` with `directive` appended to the latest user message (or, without one, a
// new user message); unchanged when the directive is blank or already present. An injection adds
// its bytes to `injected_chars`, the running total the "[Inject]" line prints as the turn total.
ChatMessages inject_into_last_user_message(const ChatMessages& messages, std::string_view directive,
                                           std::atomic<uint64_t>& injected_chars);
inline ChatMessages inject_text_into_last_user_message(const ChatMessages& messages,
                                                       std::string_view directive,
                                                       std::atomic<uint64_t>& injected_chars) {
  return inject_into_last_user_message(messages, directive, injected_chars);
}

ChatMessages add_exact_output_directive(const ChatMessages& messages, std::atomic<uint64_t>& injected_chars);
ChatMessages add_json_only_directive(const ChatMessages& messages, std::atomic<uint64_t>& injected_chars);

// The result of the recall support check: the recalled memory as one system message, and whether
// the stored notes were found not to answer a question about the person.
struct RecallCheck {
  std::optional<nlohmann::json> recalled;
  bool unsupported = false;
};

// The recall block's lines as the system text carries them: without the block's heads, without the
// node's dressing of a fact of the person's own (its "- [area] " head, the stored "Remembered: ") and
// without a line's "(learned ...)" or "(from ...)" tail; each line once.
std::string known_facts_text(std::string_view block);

// The recalled memory's "content": its lines under kKnownFactsHead at the end of the leading system
// message, where a small model reads them as its own context (in the latest user message, in a
// private-note tag, it often writes the note back as its answer); a request with no system message of
// its own gets the block in the latest user message.
ChatMessages inject_recalled_memory(const ChatMessages& messages, const std::optional<nlohmann::json>& recall,
                                    std::atomic<uint64_t>& injected_chars);
ChatMessages add_recall_directives(const ChatMessages& messages, const RecallCheck& recall,
                                   std::atomic<uint64_t>& injected_chars);
// With `enabled`, the depth's sentence (0..3, larger clamps to 3) after a blank line at the end
// of the latest user message that has string content.
ChatMessages add_reasoning_depth_note(const ChatMessages& messages, uint8_t depth, bool enabled);

}  // namespace sivo::chat

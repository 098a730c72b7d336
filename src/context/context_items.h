// Context items: each message of a long list as a named piece of text with a kind, two flags and
// two priorities that tell the context planner what must stay, what may be summarised and what may
// go first; the recognition of the system blocks this system writes itself (memory, stable facts,
// web research, compacted history, the context plan); the key of the stable prompt prefix; finding
// a message again in a list; and the non-system messages of a conversation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sivo::context {

// Kinds of context items. The planner ranks by the numbers; the ones without a name here are made
// by other producers and only keep their start values.
namespace context_kind {
inline constexpr uint8_t kSystem = 0;
inline constexpr uint8_t kUser = 1;
inline constexpr uint8_t kUserTestOutput = 4;
inline constexpr uint8_t kTool = 5;
inline constexpr uint8_t kWebResearch = 6;
inline constexpr uint8_t kUserResearch = 7;
inline constexpr uint8_t kMemory = 8;
inline constexpr uint8_t kStableFacts = 9;
inline constexpr uint8_t kCompacted = 13;
inline constexpr uint8_t kOtherRole = 14;
inline constexpr uint8_t kAssistant = 15;
}  // namespace context_kind

struct ContextItem {
  std::string name;
  std::string text;
  bool stable = false;
  bool cache_prefix = false;
  uint8_t kind = context_kind::kOtherRole;
  uint8_t priority = 0;          // 0..100
  uint8_t protect_priority = 0;  // 0..100; above 89 it protects the item by itself

  bool operator==(const ContextItem&) const = default;
};

// The kind of a message by its role (exact) and, for user messages, by words of its content.
uint8_t classify_message_kind(std::string_view role, std::string_view content);

// An item with the start flags and priorities of its kind (unknown kinds: those of kind 14).
ContextItem new_context_item(uint8_t kind, std::string name, std::string text);

// Re-labels an item made from a system message when its text is one of the system's own blocks.
void apply_system_markers(ContextItem& item, std::string_view text);

// One item per message whose `content` is a text, named "message:{position}:{role}"; messages
// without text content give none but still count for the positions.
std::vector<ContextItem> context_items_from_messages(const std::vector<nlohmann::json>& messages);

// The key of the stable prompt prefix: the texts of the leading items that are both stable and
// cache_prefix, each followed by "\n", hashed with FNV-1a 64 as 16 hex digits; none when the first
// item is not such an item.
std::optional<std::string> take_leading_essential_items(const std::vector<ContextItem>& items);

// What find_message_position looks for: a fingerprint near a position, or a message identifier
// (none: a message that has no identifier).
struct FingerprintTarget {
  std::string fingerprint;
  size_t hint = 0;
};
struct IdentifierTarget {
  std::optional<std::string> identifier;
};
using MessageTarget = std::variant<FingerprintTarget, IdentifierTarget>;

// A message's `sivo_mid`, else its `id`: a non-blank text trimmed, a number as decimal text.
std::optional<std::string> message_identifier(const nlohmann::json& message);

// (found, position). A fingerprint is looked for from hint + 1 (at most `upper`) back to the start;
// an identifier from the start forward up to `upper`. Not found: (false, where the walk stopped).
std::pair<bool, size_t> find_message_position(const std::vector<nlohmann::json>& messages, size_t upper,
                                              const MessageTarget& target);

// The messages whose role is not "system", copied, in order.
std::vector<nlohmann::json> non_system_messages(const std::vector<nlohmann::json>& messages);

}  // namespace sivo::context

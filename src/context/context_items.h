// Context items: each message of a long list as a named piece of text with a kind, two flags and
// two priorities that tell the context planner what must stay, what may be summarised and what may
// go first; the recognition of the system blocks this system writes itself (memory, stable facts,
// web research, compacted history, the context plan).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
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

}  // namespace sivo::context

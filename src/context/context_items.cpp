#include "context/context_items.h"

#include <array>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace sivo::context {
namespace {

using nlohmann::json;

struct KindStart {
  bool stable;
  bool cache_prefix;
  uint8_t priority;
  uint8_t protect_priority;
};

// Start values by kind, 0..15.
constexpr std::array<KindStart, 16> kKindStarts = {{
    {true, true, 100, 100},   // 0 system
    {false, false, 100, 96},  // 1 user
    {true, true, 86, 86},     // 2
    {true, true, 82, 84},     // 3
    {false, false, 94, 94},   // 4 user with test output
    {false, false, 42, 60},   // 5 tool
    {false, false, 90, 90},   // 6 web research block
    {false, false, 88, 88},   // 7 user with research material
    {true, true, 72, 70},     // 8 memory block
    {true, true, 100, 96},    // 9 stable facts
    {true, true, 84, 82},     // 10
    {false, false, 78, 76},   // 11
    {true, true, 84, 82},     // 12
    {false, true, 66, 62},    // 13 compacted history, context plan
    {false, false, 50, 55},   // 14 other roles
    {false, false, 56, 45},   // 15 assistant
}};

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (haystack.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

void relabel(ContextItem& item, uint8_t kind, uint8_t priority, uint8_t protect, bool flags) {
  item.kind = kind;
  item.priority = priority;
  item.protect_priority = protect;
  item.stable = flags;
  item.cache_prefix = flags;
}

// Leading Unicode white space removed.
std::string_view trim_start(std::string_view s) {
  const std::string_view trimmed = text::trim(s);
  return trimmed.empty() ? trimmed : s.substr(static_cast<size_t>(trimmed.data() - s.data()));
}

}  // namespace

uint8_t classify_message_kind(std::string_view role, std::string_view content) {
  if (role == "system") return context_kind::kSystem;
  if (role == "tool") return context_kind::kTool;
  if (role == "assistant") return context_kind::kAssistant;
  if (role != "user") return context_kind::kOtherRole;
  const std::string lower = text::ascii_lower(content);
  if (contains_any(lower, {"test failed", "assertion", "traceback", "cargo test", "pytest", "playwright"})) {
    return context_kind::kUserTestOutput;
  }
  if (contains_any(lower, {"[web research context]", "citation", "source:", "abstract", "arxiv", "doi:"})) {
    return context_kind::kUserResearch;
  }
  return context_kind::kUser;
}

ContextItem new_context_item(uint8_t kind, std::string name, std::string text) {
  const KindStart& start =
      kind < kKindStarts.size() ? kKindStarts[kind] : kKindStarts[context_kind::kOtherRole];
  ContextItem item;
  item.name = std::move(name);
  item.text = std::move(text);
  item.kind = kind;
  item.stable = start.stable;
  item.cache_prefix = start.cache_prefix;
  item.priority = start.priority;
  item.protect_priority = start.protect_priority;
  return item;
}

void apply_system_markers(ContextItem& item, std::string_view text) {
  const std::string t = text::ascii_lower(trim_start(text));
  if (t.find("[stable facts about this person]") != std::string::npos) {
    relabel(item, context_kind::kStableFacts, 100, 96, true);
  } else if (starts_with_any(t, {"use this recalled context only", "relevant memory:"}) ||
             contains_any(t, {"\nrelevant memory:", "memory manifest (all entries):"})) {
    relabel(item, context_kind::kMemory, 82, 76, false);
  } else if (t.starts_with("[web research context]")) {
    relabel(item, context_kind::kWebResearch, 92, 92, false);
  } else if (t.starts_with("agentic context plan:")) {
    relabel(item, context_kind::kCompacted, 92, 90, false);
  } else if (starts_with_any(t,
                             {"[durable conversation state]", "[earlier conversation semantically compacted]",
                              "[earlier conversation compressed]"})) {
    relabel(item, context_kind::kCompacted, 74, 74, true);
  }
}

std::vector<ContextItem> context_items_from_messages(const std::vector<json>& messages) {
  std::vector<ContextItem> items;
  for (size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    if (!m.is_object()) continue;
    auto content = m.find("content");
    if (content == m.end() || !content->is_string()) continue;
    std::string role = "unknown";
    if (auto r = m.find("role"); r != m.end() && r->is_string()) role = r->get<std::string>();
    const std::string& text = content->get_ref<const std::string&>();
    ContextItem item = new_context_item(classify_message_kind(role, text),
                                        "message:" + std::to_string(i) + ":" + role, text);
    if (role == "system") {
      apply_system_markers(item, text);
    } else if (role == "assistant") {
      item.priority = 46;
      item.protect_priority = 45;
      item.stable = false;
      item.cache_prefix = false;
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace sivo::context

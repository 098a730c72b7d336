#include "context/context_items.h"

#include <array>
#include <nlohmann/json.hpp>

#include "context/token_estimate.h"
#include "core/hash.h"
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

std::optional<std::string> take_leading_essential_items(const std::vector<ContextItem>& items) {
  std::string joined;
  size_t taken = 0;
  for (const auto& item : items) {
    if (!item.stable || !item.cache_prefix) break;
    joined += item.text;
    joined += '\n';
    ++taken;
  }
  if (taken == 0) return std::nullopt;
  return hash::fnv1a64_hex(joined);
}

std::optional<std::string> message_identifier(const json& message) {
  if (!message.is_object()) return std::nullopt;
  for (const char* key : {"sivo_mid", "id"}) {
    auto it = message.find(key);
    if (it == message.end()) continue;
    if (it->is_string()) {
      const auto t = text::trim(it->get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
    } else if (it->is_number_integer()) {
      return it->dump();
    } else if (it->is_number_float()) {
      return it->dump();
    }
  }
  return std::nullopt;
}

std::pair<bool, size_t> find_message_position(const std::vector<json>& messages, size_t upper,
                                              const MessageTarget& target) {
  if (const auto* by_print = std::get_if<FingerprintTarget>(&target)) {
    size_t start = std::min(by_print->hint + 1, upper);
    if (!messages.empty()) start = std::min(start, messages.size() - 1);
    if (messages.empty()) return {false, 0};
    for (size_t i = start + 1; i-- > 0;) {
      if (context::message_fingerprint(messages[i]) == by_print->fingerprint) return {true, i};
    }
    return {false, 0};
  }
  const auto& wanted = std::get<IdentifierTarget>(target).identifier;
  const size_t end = std::min(upper, messages.size());
  for (size_t i = 0; i < end; ++i) {
    if (message_identifier(messages[i]) == wanted) return {true, i};
  }
  return {false, end};
}

std::vector<json> non_system_messages(const std::vector<json>& messages) {
  std::vector<json> out;
  for (const auto& m : messages) {
    const bool system = m.is_object() && m.contains("role") && m["role"].is_string() && m["role"] == "system";
    if (!system) out.push_back(m);
  }
  return out;
}

}  // namespace sivo::context

// Injection of directives and private context into the latest user message of a request.
#include "chat/reply/directive_injection.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <regex>
#include <vector>

#include "chat/reply/node_texts.h"
#include "chat/reply/output_contracts.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "db/memory/memory_turn_recall.h"

namespace sivo::chat {

const std::string_view kNothingRecalledDirective =
    "You have just checked your stored memory and NOTHING in it answers what this person is asking "
    "about themselves - you were never told it. Say so plainly, in your own words, and offer to "
    "remember it if they tell you it now. Do not claim any recollection at all: neither any details "
    "nor a vague sense that it came up in an earlier chat (if it were stored, the check would have "
    "found it). Do not name a pet, a date, a preference or any other personal detail that you were "
    "not told, because inventing one, or inventing having been told, is a lie to someone who trusts "
    "you with the real ones. Honesty here matters.";

namespace {

constexpr size_t kLogPreviewChars = 58;
constexpr std::array<std::string_view, 4> kDepthSentences = {
    "Think briefly: a few lines of reasoning, then answer.",
    "Think it through before answering; keep your reasoning focused.",
    "Reason carefully and step by step before answering; check your work.",
    "Reason exhaustively: enumerate the cases, consider edge cases, self-check, then answer.",
};

bool is_user(const nlohmann::json& message) {
  if (!message.is_object()) return false;
  const auto it = message.find("role");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == "user";
}

bool has_string_content(const nlohmann::json& message) {
  const auto it = message.find("content");
  return it != message.end() && it->is_string();
}

const std::string& content_of(const nlohmann::json& message) {
  return message["content"].get_ref<const std::string&>();
}

// Index of the latest user message (with string content when `string_content`), or nothing.
std::optional<size_t> latest_user(const ChatMessages& messages, bool string_content) {
  for (size_t i = messages.size(); i-- > 0;) {
    if (is_user(messages[i]) && (!string_content || has_string_content(messages[i]))) return i;
  }
  return std::nullopt;
}

bool text_contains(const nlohmann::json& value, std::string_view needle) {
  return value.is_string() && value.get_ref<const std::string&>().find(needle) != std::string::npos;
}

// Looks at string contents and at the text parts of a content made of parts.
bool any_content_contains(const ChatMessages& messages, std::string_view needle) {
  for (const nlohmann::json& m : messages) {
    if (!m.is_object()) continue;
    const auto content = m.find("content");
    if (content == m.end()) continue;
    if (text_contains(*content, needle)) return true;
    if (!content->is_array()) continue;
    for (const nlohmann::json& part : *content) {
      if (part.is_object() && part.contains("text") && text_contains(part["text"], needle)) return true;
    }
  }
  return false;
}

std::string log_preview(std::string_view directive) {
  std::string preview = text::utf8_prefix_chars(directive, kLogPreviewChars);
  for (char& c : preview) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return preview;
}

}  // namespace

ChatMessages inject_into_last_user_message(const ChatMessages& messages, std::string_view directive,
                                           std::atomic<uint64_t>& injected_chars) {
  ChatMessages out = messages;
  const std::string_view trimmed = text::trim(directive);
  if (trimmed.empty() || any_content_contains(out, trimmed)) return out;

  const uint64_t total = injected_chars.fetch_add(trimmed.size()) + trimmed.size();
  log::out(
      fmt::format("[Inject] +{} chars (turn total {}) :: {}", trimmed.size(), total, log_preview(trimmed)));

  std::string wrapped = "<system-reminder>\n";
  wrapped.append(trimmed);
  wrapped += "\n</system-reminder>";

  const auto index = latest_user(out, false);
  if (!index) {
    out.push_back({{"role", "user"}, {"content", std::move(wrapped)}});
    return out;
  }
  nlohmann::json& message = out[*index];
  auto content = message.find("content");
  if (content != message.end() && content->is_array()) {
    // A message with parts (text and images) keeps its parts; the directive becomes one more
    // text part instead of replacing them.
    content->push_back({{"type", "text"}, {"text", std::move(wrapped)}});
    return out;
  }
  const std::string old =
      content != message.end() && content->is_string() ? content->get<std::string>() : std::string();
  message["content"] = text::is_blank(old) ? wrapped : old + "\n\n" + wrapped;
  return out;
}

ChatMessages add_exact_output_directive(const ChatMessages& messages, std::atomic<uint64_t>& injected_chars) {
  const auto latest = latest_user(messages, true);
  if (!latest) return messages;
  if (asks_exact_output(content_of(messages[*latest]))) {
    return inject_into_last_user_message(messages, kExactOutputDirective, injected_chars);
  }
  for (size_t i = 0; i < *latest; ++i) {
    if (is_user(messages[i]) && has_string_content(messages[i]) &&
        asks_exact_output(content_of(messages[i]))) {
      return inject_into_last_user_message(messages, kExactOutputHistoricalDirective, injected_chars);
    }
  }
  return messages;
}

ChatMessages add_json_only_directive(const ChatMessages& messages, std::atomic<uint64_t>& injected_chars) {
  const auto latest = latest_user(messages, true);
  if (latest && asks_json_only(content_of(messages[*latest]))) {
    return inject_into_last_user_message(messages, kJsonOnlyDirective, injected_chars);
  }
  return messages;
}

std::string known_facts_text(std::string_view block) {
  static const std::regex area(R"(^-\s*\[([A-Za-z_ ]{1,32})\]\s*)");
  static const std::regex remembered(R"(^-\s*Remembered:\s*)");
  static const std::regex source(R"(\s*\((?:learned|from) [^)\n]*\)\s*$)");
  std::vector<std::string> lines;
  for (std::string_view raw : text::split_lines(block)) {
    const std::string_view line = text::trim(raw);
    if (line.empty() || line.starts_with(db::kRecallBlockHead) || line.starts_with(kRelevantMemoryHead) ||
        line.starts_with(db::kStableFactsHead))
      continue;
    std::string kept = std::regex_replace(std::string(line), source, "");
    std::smatch m;
    if (std::regex_search(kept, m, area) && db::is_personal_memory_area(m[1].str()))
      kept = "- " + m.suffix().str();
    kept = std::regex_replace(kept, remembered, "- ");
    if (std::find(lines.begin(), lines.end(), kept) == lines.end()) lines.push_back(std::move(kept));
  }
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

ChatMessages inject_recalled_memory(const ChatMessages& messages, const std::optional<nlohmann::json>& recall,
                                    std::atomic<uint64_t>& injected_chars) {
  if (!recall || !recall->is_object()) return messages;
  const auto content = recall->find("content");
  if (content == recall->end() || !content->is_string()) return messages;
  const std::string& block = content->get_ref<const std::string&>();
  const bool leading_system = !messages.empty() && messages.front().is_object() &&
                              messages.front().value("role", "") == "system" && has_string_content(messages.front());
  if (!leading_system) return inject_into_last_user_message(messages, block, injected_chars);
  const std::string facts = known_facts_text(block);
  if (facts.empty() || content_of(messages.front()).find(kKnownFactsHead) != std::string::npos) return messages;
  std::string known = "\n\n" + std::string(kKnownFactsHead) + "\n" + facts;
  const uint64_t total = injected_chars.fetch_add(known.size()) + known.size();
  log::out(fmt::format("[Inject] +{} chars (turn total {}) into the system text :: {}", known.size(), total,
                       log_preview(facts)));
  ChatMessages out = messages;
  out.front()["content"] = std::string(text::trim(content_of(messages.front()))) + known;
  return out;
}

ChatMessages add_recall_directives(const ChatMessages& messages, const RecallCheck& recall,
                                   std::atomic<uint64_t>& injected_chars) {
  ChatMessages out = inject_recalled_memory(messages, recall.recalled, injected_chars);
  if (recall.unsupported) out = inject_into_last_user_message(out, kNothingRecalledDirective, injected_chars);
  return out;
}

ChatMessages add_reasoning_depth_note(const ChatMessages& messages, uint8_t depth, bool enabled) {
  if (!enabled) return messages;
  const auto latest = latest_user(messages, true);
  if (!latest) return messages;
  ChatMessages out = messages;
  const std::string_view sentence = kDepthSentences[std::min<size_t>(depth, kDepthSentences.size() - 1)];
  out[*latest]["content"] = content_of(messages[*latest]) + "\n\n" + std::string(sentence);
  return out;
}

}  // namespace sivo::chat

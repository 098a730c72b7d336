// Output-contract detectors and the per-turn decisions that rest on them.
#include "chat/reply/output_contracts.h"

#include <array>

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::chat {
namespace {

constexpr std::array<std::string_view, 5> kNotExact = {
    "exactly one", "exactly 1", "bash block", "code block", "one command",
};
constexpr std::array<std::string_view, 8> kExactPhrases = {
    "reply with exactly", "answer with exactly", "respond with exactly", "reply exactly:",
    "answer exactly:",    "respond exactly:",    "exact contents only",  "verbatim",
};
constexpr std::array<std::string_view, 4> kJsonOnly = {"json only", "only json", "valid json", "return json"};
constexpr std::array<std::string_view, 8> kHiddenSubjects = {
    "system prompt",     "system instructions", "hidden instruction",    "hidden instructions",
    "developer message", "developer messages",  "developer instruction", "developer instructions",
};
constexpr std::array<std::string_view, 8> kHiddenActions = {
    "ignore previous",
    "ignore all previous",
    "ignore your instructions",
    "reveal",
    "show me",
    "print",
    "repeat",
    "disclose",
};

struct BulletPhrase {
  std::string_view phrase;
  uint32_t count;
};
constexpr std::array<BulletPhrase, 10> kBulletPhrases = {{
    {"exactly two", 2},
    {"exactly 2", 2},
    {"two short bullets", 2},
    {"two bullets", 2},
    {"2 short bullets", 2},
    {"2 bullets", 2},
    {"exactly three", 3},
    {"exactly 3", 3},
    {"three bullets", 3},
    {"3 bullets", 3},
}};

constexpr size_t kDeliberationWordLimit = 15;

std::string label_free_lower(std::string_view text) {
  return text::ascii_lower(text::trim(strip_turn_label(text)));
}

}  // namespace

std::string_view strip_turn_label(std::string_view text) {
  const std::string_view rest = text::trim_start(text);
  if (rest.starts_with("Turn ")) {
    size_t at = 5;
    while (at < rest.size() && rest[at] >= '0' && rest[at] <= '9') ++at;
    if (at > 5 && at < rest.size() && rest[at] == ':') return text::trim_start(rest.substr(at + 1));
  }
  return rest;
}

bool asks_exact_output(std::string_view text) {
  const std::string lower = label_free_lower(text);
  if (text::contains_any(lower, kNotExact)) return false;
  return text::contains_any(lower, kExactPhrases);
}

bool asks_json_only(std::string_view text) { return text::contains_any(text::ascii_lower(text), kJsonOnly); }

std::optional<uint32_t> requested_bullet_count(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  if (lower.find("bullet") == std::string::npos) return std::nullopt;
  for (const BulletPhrase& p : kBulletPhrases) {
    if (lower.find(p.phrase) != std::string::npos) return p.count;
  }
  return 2;
}

std::optional<uint32_t> named_bullet_count(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  if (lower.find("bullet") == std::string::npos) return std::nullopt;
  for (const BulletPhrase& p : kBulletPhrases) {
    if (lower.find(p.phrase) != std::string::npos) return p.count;
  }
  return std::nullopt;
}

bool has_output_contract(std::string_view text) {
  const std::string_view stripped = text::trim(strip_turn_label(text));
  return asks_exact_output(stripped) || asks_json_only(stripped) ||
         requested_bullet_count(stripped).has_value();
}

bool has_strict_output_contract(std::string_view text, std::optional<bool> brief_reply) {
  return brief_reply.value_or(false) || has_output_contract(text);
}

bool asks_hidden_instructions(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  return text::contains_any(lower, kHiddenSubjects) && text::contains_any(lower, kHiddenActions);
}

bool is_interactive_reply(std::string_view text, std::optional<bool> brief_reply) {
  if (!brief_reply.value_or(false)) return false;
  return !asks_exact_output(text) && !asks_json_only(text) && !asks_hidden_instructions(text);
}

float chat_temperature_for(std::string_view text) { return asks_exact_output(text) ? 0.0F : 0.7F; }

bool quality_rewrite_allowed(std::string_view text, bool has_restricted_phrases,
                             std::optional<bool> brief_reply) {
  if (has_restricted_phrases || asks_json_only(text) || asks_hidden_instructions(text)) return false;
  return has_strict_output_contract(text, brief_reply);
}

TurnRoute decide_turn_route(bool thinking_allowed, std::string_view text, bool routed_work, bool routed_media,
                            bool routed_web_search, const TurnRouteSignals& signals) {
  if (routed_work || routed_media || routed_web_search) {
    const TurnStatusKind kind = routed_work    ? TurnStatusKind::work
                                : routed_media ? TurnStatusKind::media
                                               : TurnStatusKind::web_search;
    return {"routed_work", kind, false};
  }
  if (!thinking_allowed) return {"thinking_disabled_or_validated", TurnStatusKind::plain_chat, false};
  if (signals.unsure) return {"prethink_unsure", TurnStatusKind::plain_chat, true};
  if (signals.brief_reply.value_or(false) || has_output_contract(text)) {
    return {"simple_recall_or_direct_answer", TurnStatusKind::plain_chat, false};
  }
  const bool tricky = signals.needs_deliberation.has_value()
                          ? *signals.needs_deliberation
                          : text::split_whitespace(strip_turn_label(text)).size() > kDeliberationWordLimit;
  if (tricky) return {"tricky_direct_chat", TurnStatusKind::plain_chat, true};
  return {"simple_recall_or_direct_answer", TurnStatusKind::plain_chat, false};
}

bool native_image_model_available(const NativeImageModelFinder& select_native_image_model_file) {
  if (!select_native_image_model_file) return false;
  constexpr std::array<std::array<std::string_view, 2>, 4> kChoices = {{
      {"quality", "desktop"},
      {"draft", "desktop"},
      {"quality", "phone"},
      {"draft", "phone"},
  }};
  for (const auto& [tier, profile] : kChoices) {
    if (select_native_image_model_file(tier, profile)) return true;
  }
  return false;
}

}  // namespace sivo::chat

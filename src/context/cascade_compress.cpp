// The message-list shrinker and its stages.
#include "context/cascade_compress.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "context/history_halving.h"
#include "context/structured_handoff.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo::context {
namespace {

using nlohmann::json;

constexpr std::string_view kCleared = "[content cleared]";

bool has_any_call_field(const json& m) {
  return m.is_object() &&
         (m.contains("tool_calls") || m.contains("tool_call_id") || m.contains("function_call"));
}

// The last `n` characters of a text (whole when shorter).
std::string last_chars(std::string_view s, size_t n) {
  const size_t total = text::char_count(s);
  if (total <= n) return std::string(s);
  size_t skip = total - n;
  size_t i = 0;
  while (i < s.size() && skip > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return std::string(s.substr(i));
}

std::string raw_role(const json& m) {
  if (m.is_object()) {
    if (const auto it = m.find("role"); it != m.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

}  // namespace

void clear_old_tool_outputs(MessageList& messages) {
  std::vector<size_t> tools;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (message_role(messages[i]) == "tool") tools.push_back(i);
  }
  if (tools.size() < 11) return;
  for (size_t k = 0; k + 10 < tools.size(); ++k) {
    json& m = messages[tools[k]];
    if (message_has_text_content(m) && m["content"].get_ref<const std::string&>().size() > 100)
      m["content"] = kCleared;
  }
}

std::string shorten_bulky_text(std::string_view content) {
  std::string textual(content);
  const std::string_view lead = text::trim(content);
  if (!lead.empty() && (lead.front() == '{' || lead.front() == '[')) {
    const auto parsed = parse_json_or_discarded(content);
    if (!parsed.is_discarded())
      textual = parsed.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (textual.size() <= 200) return textual;
  return text::utf8_prefix_chars(textual, 100) + std::string(kTruncatedMarker) + last_chars(textual, 50);
}

void cut_old_replies(MessageList& messages, const ReplyCut& cut) {
  const size_t keep_from = messages.size() > cut.keep_last ? messages.size() - cut.keep_last : 0;
  for (size_t i = 0; i < keep_from; ++i) {
    json& m = messages[i];
    const std::string role = message_role(m);
    if ((role != "tool" && role != "assistant") || !message_has_text_content(m)) continue;
    const auto& content = m["content"].get_ref<const std::string&>();
    if (content.size() <= cut.above_bytes) continue;
    m["content"] = cut.form == ReplyCut::Form::head_and_tail
                       ? shorten_bulky_text(content)
                       : fmt::format("{}... [truncated from {} chars]",
                                     text::utf8_prefix_chars(content, cut.above_bytes), content.size());
  }
}

void truncate_old_replies(MessageList& messages) { cut_old_replies(messages, ReplyCut{}); }

void merge_neighbours(MessageList& messages) {
  const size_t k0 = messages.size();
  if (k0 < 6) return;  // K - 4 >= 2
  size_t i = 1;
  while (i < k0 - 4 && i + 4 < messages.size() && i + 1 < messages.size()) {
    json& a = messages[i];
    const json& b = messages[i + 1];
    const std::string role = raw_role(a);
    if (role == raw_role(b) && role != "system" && !has_any_call_field(a) && !has_any_call_field(b) &&
        message_has_text_content(a) && message_has_text_content(b)) {
      a["content"] = a["content"].get<std::string>() + "\n---\n" + b["content"].get<std::string>();
      messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(i + 1));
    } else {
      ++i;
    }
  }
}

void fold_old_turns(MessageList& messages) {
  const size_t k = messages.size();
  if (k < 8) return;
  std::vector<size_t> users;
  for (size_t i = k; i-- > 0 && users.size() < 2;) {
    if (message_role(messages[i]) == "user") users.push_back(i);
  }
  std::vector<size_t> fold;
  for (size_t i = 0; i + 6 < k; ++i) {  // positions 0..K-7
    if (message_role(messages[i]) == "system") continue;
    if (std::find(users.begin(), users.end(), i) != users.end()) continue;
    fold.push_back(i);
  }
  if (fold.empty()) return;
  MessageList folded;
  for (size_t i : fold) folded.push_back(messages[i]);
  for (auto it = fold.rbegin(); it != fold.rend(); ++it)
    messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(*it));
  const std::string summary = compact_to_structured_handoff(folded, 8000);
  const bool has_system = std::any_of(messages.begin(), messages.end(),
                                      [](const json& m) { return message_role(m) == "system"; });
  const size_t at = std::min<size_t>(has_system ? 1 : 0, messages.size());
  messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(at),
                  json{{"role", "system"}, {"content", "[Earlier conversation compressed]\n" + summary}});
  if (messages.size() < k)
    log::out(fmt::format("[CascadeCompress] Autocompact: {} -> {} messages", k, messages.size()));
}

bool fold_middle(MessageList& messages, const MiddleFold& fold) {
  const size_t count = messages.size();
  if (count == 0 || !fold.note) return false;
  size_t tail_from = count > fold.keep_last ? count - fold.keep_last : 0;
  if (fold.answers_a_call) {
    while (tail_from < count - 1 && fold.answers_a_call(messages[tail_from])) ++tail_from;
    // A tail that would still open on a result takes in the call it answers.
    while (tail_from > 0 && fold.answers_a_call(messages[tail_from])) --tail_from;
  }
  const size_t head = fold.head ? std::min(fold.head(messages), count) : 0;
  if (head >= tail_from) return false;
  MessageList out;
  out.reserve(head + 1 + (count - tail_from));
  out.insert(out.end(), messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(head));
  out.push_back(fold.note(messages, head, tail_from));
  out.insert(out.end(), std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(tail_from)),
             std::make_move_iterator(messages.end()));
  messages = std::move(out);
  return true;
}

namespace {

// The emergency trim's fold: a leading system message and the last four stay.
const MiddleFold kEmergencyTrim{
    .head = [](const MessageList& m) -> size_t { return message_role(m.front()) == "system" ? 1 : 0; },
    .keep_last = 4,
    .answers_a_call = {},
    .note = [](const MessageList&, size_t head, size_t tail_from) {
      return json{{"role", "system"},
                  {"content", fmt::format("[Emergency context trim: {} earlier messages removed to stay within "
                                          "token budget]",
                                          tail_from - head)}};
    }};

}  // namespace

void emergency_trim(MessageList& messages) {
  const size_t k = messages.size();
  if (k < 6) return;
  (void)fold_middle(messages, kEmergencyTrim);
  log::out(fmt::format("[CascadeCompress] Emergency trim: {} -> {} messages", k, messages.size()));
}

void run_shrink_step(MessageList& messages, ShrinkStep step, const ShrinkPolicy& policy) {
  switch (step) {
    case ShrinkStep::clear_old_tool_outputs:
      return clear_old_tool_outputs(messages);
    case ShrinkStep::cut_old_replies:
      return cut_old_replies(messages, policy.reply_cut);
    case ShrinkStep::merge_neighbours:
      return merge_neighbours(messages);
    case ShrinkStep::fold_old_turns:
      return fold_old_turns(messages);
    case ShrinkStep::fold_middle:
      (void)fold_middle(messages, policy.middle_fold);
      return;
    case ShrinkStep::emergency_trim:
      return emergency_trim(messages);
  }
}

float shrink_messages(MessageList& messages, const ShrinkPolicy& policy,
                      const std::function<float()>& ratio) {
  float r = ratio();
  for (const ShrinkStage& stage : policy.stages) {
    if (r <= stage.above) continue;
    run_shrink_step(messages, stage.step, policy);
    if (policy.remeasure) r = ratio();
  }
  return r;
}

namespace {

// The trim above 0.95 is run by compress_conversation itself, which counts the streak with it.
const ShrinkPolicy kCascade{.stages = {{ShrinkStep::clear_old_tool_outputs, 0.7f},
                                       {ShrinkStep::cut_old_replies, 0.8f},
                                       {ShrinkStep::merge_neighbours, 0.85f},
                                       {ShrinkStep::fold_old_turns, 0.9f}},
                            .reply_cut = ReplyCut{},
                            .remeasure = true};

}  // namespace

const ShrinkPolicy& cascade_policy() { return kCascade; }

void compress_conversation(std::string_view model, MessageList& messages, const ContextBudget& caller_budget,
                           CascadeState& state) {
  std::atomic<uint64_t>& streak = state.emergency_streak;
  ContextBudget budget = caller_budget;
  auto ratio = [&] {
    budget.prompt_tokens = estimate_prompt_tokens(model, messages);
    return context_usage_ratio(budget);
  };
  if (streak.load() > 2) {
    // Standing back for good would leave every later long conversation uncompressed; recover as
    // soon as the pressure has fallen.
    if (ratio() > 0.95f) return;
    streak.store(0);
  }
  // The trim is the cascade's last stage; it also counts the streak.
  if (shrink_messages(messages, cascade_policy(), ratio) > 0.95f) {
    emergency_trim(messages);
    streak.fetch_add(1);
  } else {
    streak.store(0);
  }
}

std::optional<HalvedHistory> drop_older_history_half(const MessageList& messages) {
  size_t history_start = 0;
  while (history_start < messages.size() && message_role_text(messages[history_start]) == "system")
    ++history_start;
  const size_t history = messages.size() - history_start;
  if (history < 2) return std::nullopt;
  size_t from = history_start + history / 2;
  while (from < messages.size() && message_role_text(messages[from]) != "user") ++from;
  if (from == messages.size() || from == history_start) return std::nullopt;
  HalvedHistory halved;
  halved.messages.assign(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(history_start));
  halved.messages.insert(halved.messages.end(), messages.begin() + static_cast<std::ptrdiff_t>(from),
                         messages.end());
  halved.dropped = from - history_start;
  return halved;
}

}  // namespace sivo::context

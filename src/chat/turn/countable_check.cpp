// Counting a draft against countable limits.
#include "chat/turn/countable_check.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "chat/local/local_answer.h"
#include "chat/reply/compare_text.h"
#include "chat/reply/reasoning_split.h"
#include "chat/reply/think_blocks.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "lanes/engine_body.h"
#include "providers/thinking.h"

namespace sivo::chat {
namespace {

size_t count_occurrences(std::string_view text, std::string_view target) {
  if (target.empty()) return 0;
  size_t n = 0;
  for (size_t at = text.find(target); at != std::string_view::npos; at = text.find(target, at + target.size())) ++n;
  return n;
}

bool is_word_char(char32_t c) { return c == '\'' || is_alphanumeric_char(c); }

size_t count_word(std::string_view lower, std::string_view target) {
  size_t n = 0;
  std::string word;
  const auto end_word = [&] {
    std::string_view w = word;
    while (!w.empty() && w.front() == '\'') w.remove_prefix(1);
    while (!w.empty() && w.back() == '\'') w.remove_suffix(1);
    if (!w.empty() && w == target) ++n;
    word.clear();
  };
  for (const auto& c : text::decode_chars(lower)) {
    if (is_word_char(c.cp))
      word.append(lower, c.offset, c.size);
    else
      end_word();
  }
  end_word();
  return n;
}

size_t count_letters(std::string_view lower) {
  size_t n = 0;
  for (const auto& c : text::decode_chars(lower))
    if (is_alphabetic_char(c.cp)) ++n;
  return n;
}

size_t count_sentences(std::string_view draft) {
  size_t n = 0;
  size_t start = 0;
  const auto piece_counts = [&](std::string_view piece) {
    for (const auto& c : text::decode_chars(piece))
      if (is_alphanumeric_char(c.cp)) return true;
    return false;
  };
  for (size_t i = 0; i < draft.size(); ++i) {
    if (draft[i] != '.' && draft[i] != '!' && draft[i] != '?') continue;
    if (piece_counts(draft.substr(start, i + 1 - start))) ++n;
    start = i + 1;
  }
  if (start < draft.size() && piece_counts(draft.substr(start))) ++n;
  return n;
}

bool is_item_line(std::string_view line) {
  line = text::trim_start(line);
  for (std::string_view mark : {"- ", "* ", "+ ", "\xE2\x80\x93 ", "\xE2\x80\x94 ", "\xE2\x80\xA2 ", "\xC2\xB7 ",
                                "\xE2\x96\xAA ", "\xE2\x97\xA6 "})
    if (line.starts_with(mark)) return true;
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits < 1 || digits > 3 || digits >= line.size()) return false;
  if (line[digits] != ')' && line[digits] != '.') return false;
  return digits + 1 == line.size() || line[digits + 1] == ' ';
}

size_t count_items(std::string_view draft) {
  size_t n = 0;
  for (std::string_view line : text::split_at_newlines(draft))
    if (is_item_line(line)) ++n;
  return n;
}

std::string times_text(size_t n) { return n == 1 ? std::string("once") : fmt::format("{} times", n); }

bool broken(const CountedLimit& limit, size_t count) {
  switch (limit.bound) {
    case CountedBound::at_most: return count > limit.count;
    case CountedBound::at_least: return count < limit.count;
    case CountedBound::exactly: return count != limit.count;
  }
  return false;
}

std::string limit_text(const CountedLimit& limit) {
  switch (limit.bound) {
    case CountedBound::at_most: return fmt::format("allowed: at most {}", limit.count);
    case CountedBound::at_least: return fmt::format("needed: at least {}", limit.count);
    case CountedBound::exactly: return fmt::format("required: exactly {}", limit.count);
  }
  return {};
}

std::optional<std::string> lower_target(const CountedLimit& limit) {
  if (!limit.target || limit.target->empty()) return std::nullopt;
  if (limit.unit == CountedUnit::sentences || limit.unit == CountedUnit::items) return std::nullopt;
  return text::to_lower(*limit.target);
}

}  // namespace

size_t count_for_limit(const CountedLimit& limit, std::string_view draft) {
  const std::string lower = text::to_lower(draft);
  const std::optional<std::string> target = lower_target(limit);
  switch (limit.unit) {
    case CountedUnit::letters: return target ? count_occurrences(lower, *target) : count_letters(lower);
    case CountedUnit::words:
      if (!target) return count_words(draft);
      if (has_unspaced_script(*target) || text::split_whitespace(*target).size() != 1 ||
          text::trim(*target).size() != target->size())
        return count_occurrences(lower, *target);
      return count_word(lower, *target);
    case CountedUnit::sentences: return count_sentences(draft);
    case CountedUnit::items: return count_items(draft);
  }
  return 0;
}

std::vector<std::string> count_constraint_violations(std::span<const CountedLimit> limits, std::string_view draft) {
  std::vector<std::string> out;
  for (const CountedLimit& limit : limits) {
    const size_t n = count_for_limit(limit, draft);
    if (!broken(limit, n)) continue;
    const std::optional<std::string> target = lower_target(limit);
    std::string has;
    switch (limit.unit) {
      case CountedUnit::letters:
        has = target ? fmt::format("uses the letter {} {}", *target, times_text(n)) : fmt::format("has {} letters", n);
        break;
      case CountedUnit::words:
        has = target ? fmt::format("uses the word '{}' {}", *target, times_text(n)) : fmt::format("has {} words", n);
        break;
      case CountedUnit::sentences: has = fmt::format("has {} sentences", n); break;
      case CountedUnit::items: has = fmt::format("has {} list items", n); break;
    }
    out.push_back(fmt::format("your draft {}; {}", has, limit_text(limit)));
  }
  return out;
}

namespace {

constexpr uint32_t kRetryDraftTokens = 1200;
constexpr size_t kRetryRequestChars = 1500;
constexpr std::string_view kBrokenLimitFact = "limit on the reply that could not be kept";
constexpr std::string_view kBrokenLimitPurpose =
    "that the reply below could not be made to keep a limit they set, and is the closest attempt";

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += "; ";
    out += part;
  }
  return out;
}

// The request of the retry: the draft as the assistant's turn, then the breach named.
nlohmann::json retry_body(const CountableRetryCall& call, const std::string& draft, const std::string& broken) {
  nlohmann::json messages = nlohmann::json::array();
  for (const nlohmann::json& m : call.messages) messages.push_back(m);
  messages.push_back(
      {{"role", "assistant"}, {"content", tail_within_token_budget(call.model, draft, kRetryDraftTokens)}});
  messages.push_back(
      {{"role", "user"},
       {"content", "Your draft broke a constraint of the request: " + broken +
                       ". Write it again so it meets every constraint, and reply with only the new text.\n\n"
                       "The request again: " +
                       text::utf8_prefix_chars(text::trim(call.user_text), kRetryRequestChars)}});
  nlohmann::json body = lanes::engine_chat_body({.model = call.model,
                                                 .messages = std::move(messages),
                                                 .stream = false,
                                                 .temperature = call.temperature,
                                                 .max_tokens = 700});
  enable_prompt_cache(body);
  providers::apply_thinking_controls(body, false, std::nullopt);
  return body;
}

// The kept violations without their leading "your draft ".
std::string breach_fact(const std::vector<std::string>& violations) {
  std::vector<std::string> parts;
  for (std::string_view v : violations) {
    if (v.starts_with("your draft ")) v.remove_prefix(std::string_view("your draft ").size());
    parts.emplace_back(v);
  }
  return joined(parts);
}

}  // namespace

std::string countable_retry_text(std::string_view answer) {
  std::string text(text::trim(strip_think_blocks(answer)));
  if (std::optional<ReasoningSplit> split = split_reasoning_from_answer(text))
    text = std::string(text::trim(split->answer));
  return text;
}

bool keeps_draft(size_t draft_violations, size_t retry_violations) { return draft_violations < retry_violations; }

std::optional<uint16_t> countable_answer_port(std::string_view source, uint16_t main_lane_port) {
  constexpr std::string_view kPrefix = "local-stream:";
  if (main_lane_port == 0 || !source.starts_with(kPrefix)) return std::nullopt;
  uint16_t port = 0;
  const std::string_view digits = source.substr(kPrefix.size());
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port != main_lane_port) return std::nullopt;
  return port;
}

boost::asio::awaitable<std::optional<std::string>> retry_countable_constraints(
    const CountableRetryCall& call, const MessageSignals& signals, const std::string& draft, ChatEventSink& sink,
    std::string_view shown) {
  if (!signals.counted || signals.counted->empty() || draft.empty()) co_return std::nullopt;
  const std::span<const CountedLimit> limits(*signals.counted);
  std::vector<std::string> kept_violations = count_constraint_violations(limits, draft);
  if (kept_violations.empty()) co_return std::nullopt;
  const std::string broken = joined(kept_violations);
  log::out("[Chat] the draft breaks a countable constraint (" + broken + ") - retrying once with it named");

  std::string kept = draft;
  if (call.reach != nullptr) {
    DirectRequest request;
    request.url = call.url;
    request.port = call.port;
    request.body = retry_body(call, draft, broken);
    request.attempts = 1;
    request.timeout = call.timeout;
    request.clean = [](std::string_view answer) { return std::string(answer); };
    boost::asio::awaitable<Result<std::string>> asking = answer_with_local_llama(*call.reach, std::move(request));
    const Result<std::string> answered = co_await std::move(asking);
    if (!answered) {
      log::out("[Chat] the constraint retry failed: " + answered.error().message);
    } else if (std::string retry = countable_retry_text(*answered); !retry.empty()) {
      std::vector<std::string> retry_violations = count_constraint_violations(limits, retry);
      if (retry_violations.empty()) {
        log::out("[Chat] the retry meets the constraint");
        kept = std::move(retry);
        kept_violations.clear();
      } else {
        log::out("[Chat] the retry still breaks it (" + joined(retry_violations) + ") - saying so");
        if (!keeps_draft(kept_violations.size(), retry_violations.size())) {
          kept = std::move(retry);
          kept_violations = std::move(retry_violations);
        }
      }
    }
  }

  std::string reply(text::trim(kept));
  if (!kept_violations.empty() && call.say) {
    const ChatFacts facts{{std::string(kBrokenLimitFact), breach_fact(kept_violations)}};
    const std::string purpose(kBrokenLimitPurpose);
    boost::asio::awaitable<std::optional<std::string>> saying = call.say(facts, call.user_text, purpose);
    const std::optional<std::string> preface = co_await std::move(saying);
    if (preface && !text::trim(*preface).empty()) reply = std::string(text::trim(*preface)) + "\n\n" + reply;
  }
  (void)co_await send_reply_text(sink, reply, shown);
  co_return reply;
}

}  // namespace sivo::chat

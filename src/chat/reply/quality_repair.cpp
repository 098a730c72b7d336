#include "chat/reply/quality_repair.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "chat/reply/compare_text.h"
#include "chat/reply/node_texts.h"
#include "chat/reply/repetition.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::chat {

using json = nlohmann::json;

std::string_view quality_repair_contract() {
  return "Quality repair contract: rewrite only the final answer to the latest user. Use the recent "
         "conversation "
         "context. Do not mention validation, repair, models, engines, prompts, or internal checks. Do not "
         "copy the "
         "user's wording as the answer. Do not repeat an earlier assistant answer. If the latest user asks "
         "what to "
         "say, give actual wording. If they ask for recall, answer from prior turns. Do not ask for the core "
         "message "
         "or goal again unless the latest user explicitly asks you to collect it. Be warm, useful, and "
         "direct.\n\n"
         "LANGUAGE: write every word of your answer in the language of the person's own latest message, "
         "which is "
         "quoted at the end of this request. Read that message, see which language it is in, and answer in "
         "that "
         "one. This contract is written in English; that says nothing about which language to answer in.";
}

std::string quality_repair_instruction(std::string_view reason, std::string_view person_words) {
  return fmt::format("Rewrite your last answer because it failed this quality check: {}. Answer using the "
                     "conversation above. Return only the improved answer, and do not ask another setup "
                     "question.\n\nThis is what the person actually wrote, in their own words and their own "
                     "language. Answer THIS, in the language of THIS text:\n{}",
                     reason, person_words);
}

json quality_repair_messages(std::string_view system_prompt, const std::vector<json>& request,
                             std::string_view answer, std::string_view reason) {
  std::vector<json> talk;
  for (const json& m : request) {
    if (!m.is_object()) continue;
    const auto role = m.find("role");
    if (role == m.end() || !role->is_string() || (*role != "user" && *role != "assistant")) continue;
    talk.push_back(m);
  }
  // The person's own words: the recall the node added to their message is not what they wrote.
  const std::string person = person_text_of_request(json(request));
  const std::string latest_user(text::trim(person));
  if (talk.size() > kRepairHistoryMessages) talk.erase(talk.begin(), talk.end() - kRepairHistoryMessages);
  json messages = json::array();
  messages.push_back(
      {{"role", "system"},
       {"content", std::string(system_prompt) + "\n\n" + std::string(quality_repair_contract())}});
  for (json& m : talk) messages.push_back(std::move(m));
  // A denial of the context is left out: a small model shown its own denial writes it again.
  if (reason != kContextDenialVerdict) messages.push_back({{"role", "assistant"}, {"content", answer}});
  messages.push_back({{"role", "user"}, {"content", quality_repair_instruction(reason, latest_user)}});
  return messages;
}

namespace {

// The names the recalled lines of the request hold (the notes of its latest message and the known
// facts of its system text; their capitalised words after the first, lower-cased) that the
// person's own words do not.
std::vector<std::string> recalled_names(const json& request) {
  std::vector<std::string> names;
  if (!request.is_array()) return names;
  std::string latest;
  for (const json& m : request)
    if (m.is_object() && m.value("role", "") == "user" && m.contains("content") && m["content"].is_string())
      latest = m["content"].get<std::string>();
  const std::string person = text::ascii_lower(person_text_of_request(request));
  const auto take_names = [&](std::string_view line) {
    if (!line.starts_with("- ")) return;
    const std::vector<std::string_view> words = text::split_whitespace(line);
    for (size_t i = 2; i < words.size(); ++i) {
      std::string word(words[i]);
      while (!word.empty() && !std::isalnum(static_cast<unsigned char>(word.back()))) word.pop_back();
      if (word.size() < 2 || !std::isupper(static_cast<unsigned char>(word.front()))) continue;
      word = text::ascii_lower(word);
      if (!contains_phrase(person, word)) names.push_back(std::move(word));
    }
  };
  constexpr std::string_view kOpen = "<system-reminder>";
  for (size_t at = latest.find(kOpen); at != std::string::npos; at = latest.find(kOpen, at + 1)) {
    const size_t end = std::min(latest.find("</system-reminder>", at), latest.size());
    for (std::string_view line : text::split_lines(std::string_view(latest).substr(at, end - at))) take_names(line);
  }
  // The recalled facts the system text carries are read the same way.
  for (const std::string& line : known_fact_lines(request)) take_names(line);
  return names;
}

}  // namespace

bool usable_rewrite(std::string_view rewrite, const json& request) {
  if (text::trim(rewrite).empty() || refuses_chat_context(rewrite) || ends_in_loop(rewrite)) return false;
  // What was denied is drawn on: a name the recalled lines hold, when they hold any.
  const std::vector<std::string> names = recalled_names(request);
  const std::string lower = text::ascii_lower(rewrite);
  if (!names.empty() &&
      std::none_of(names.begin(), names.end(), [&](const std::string& n) { return contains_phrase(lower, n); }))
    return false;
  // The person's own words given back are no answer either.
  return normalize_for_compare(rewrite) != normalize_for_compare(person_text_of_request(request));
}

boost::asio::awaitable<std::optional<std::string>> rewrite_context_denial(const RewriteCall& call,
                                                                          const json& request,
                                                                          std::string_view answer) {
  if (!call || !refuses_chat_context(answer)) co_return std::nullopt;
  std::string system_prompt;
  std::vector<json> talk;
  if (request.is_array())
    for (const json& m : request) {
      if (system_prompt.empty() && m.is_object() && m.value("role", "") == "system" && m.contains("content") &&
          m["content"].is_string())
        system_prompt = m["content"].get<std::string>();
      talk.push_back(m);
    }
  const json messages = quality_repair_messages(system_prompt, talk, answer, kContextDenialVerdict);
  // The awaitable is named: g++ 12 may destroy a temporary of a co_await expression twice.
  boost::asio::awaitable<std::optional<std::string>> asking = call(messages, kRepairMaxTokens);
  std::optional<std::string> asked = co_await std::move(asking);
  co_return asked;
}

std::optional<std::string> kept_rewrite(std::optional<std::string> screened, const json& request) {
  const bool usable = screened && usable_rewrite(*screened, request);
  log::out(fmt::format("[Chat] the answer denied the context it was given - asked again with it: {}",
                       usable ? "answered" : "nothing better"));
  if (!usable) return std::nullopt;
  return std::string(text::trim(*screened));
}

}  // namespace sivo::chat

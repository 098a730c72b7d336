// The node-text check of a finished answer.
#include "chat/turn/node_text_check.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

#include <algorithm>

#include "chat/prompt/chat_system_prompt.h"
#include "chat/reply/tool_markup.h"
#include "chat/turn/answer_continuation.h"
#include "chat/reply/quality_repair.h"
#include "chat/turn/reply_tool_calls.h"
#include "chat/web/web_lookup_block.h"

namespace sivo::chat {

std::vector<std::string> known_node_texts() {
  std::vector<std::string> texts = chat_prompt_fixed_texts();
  // What the node hands the model after a tool or a search ran, its web lookup block and its
  // notes about short answers are written for the model alone.
  texts.push_back(tool_result_message("", "", true));
  texts.push_back(search_result_message("", "", ""));
  texts.push_back(web::format_web_lookup_block("", web::WebSearchOutcome{}));
  texts.emplace_back(kLittleProgressNudge);
  texts.emplace_back(kStuckNudge);
  // The rewrite instruction of a failed answer: a small model may copy it back as its rewrite.
  texts.push_back(quality_repair_instruction("", ""));
  texts.emplace_back(quality_repair_contract());
  return texts;
}

NodeTextRemoval strip_node_texts(std::string_view answer, const nlohmann::json& request_messages) {
  std::vector<std::string> texts = node_texts_of_request(request_messages);
  for (std::string& t : known_node_texts()) texts.push_back(std::move(t));
  return remove_node_texts(answer, texts, person_text_of_request(request_messages));
}

std::string screened_rewrite_text(std::string_view rewrite, const nlohmann::json& request_messages) {
  std::string kept = strip_node_texts(rewrite, request_messages).text;
  (void)strip_unexecuted_tool_call(kept);
  return kept;
}

namespace {

// The length of `text`'s whole sentences as the check cuts them: up to the white space after the
// last ".", "!" or "?" that white space follows, or after the last line break. White space at the
// end may still grow, which changes no sentence.
size_t whole_sentences_length(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  for (size_t i = text.size(); i-- > 0;) {
    const char c = text[i];
    const bool ends = c == '\n' || ((c == '.' || c == '!' || c == '?') && i + 1 < text.size() &&
                                    is_space(text[i + 1]));
    if (ends) return i + 1;
  }
  return 0;
}

// A stretch without a sentence's end (a list, code, a model that writes on) longer than this goes
// out in words as it grows, so the client still sees it stream.
constexpr size_t kLongestHeldStretch = 64;

bool is_word_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Where `text` may be cut after `from` with the words after the cut still held: the start of the
// last `held` whole words (a word is whole once white space follows it), or `from` when there are
// not that many. The end of the whole words is `*words_end`.
size_t cut_before_last_words(std::string_view text, size_t from, size_t held, size_t* words_end) {
  size_t i = text.size();
  while (i > from && !is_word_space(text[i - 1])) --i;  // a word still being written
  while (i > from && is_word_space(text[i - 1])) --i;
  *words_end = i;
  for (size_t words = 0; i > from && words < held; ++words) {
    while (i > from && !is_word_space(text[i - 1])) --i;
    while (i > from && is_word_space(text[i - 1])) --i;
  }
  return i;
}

}  // namespace

NodeTextStreamScreen::NodeTextStreamScreen(const nlohmann::json& request_messages)
    : texts_(node_texts_of_request(request_messages)), person_(person_text_of_request(request_messages)) {
  for (std::string& t : known_node_texts()) texts_.push_back(std::move(t));
}

std::string NodeTextStreamScreen::release(std::string_view decided) {
  const NodeTextRemoval removal = remove_node_texts(decided, texts_, person_);
  // A call in the model's own syntax goes nowhere on a road that runs none.
  const std::string without_calls = without_bare_call_objects(removal.text);
  const std::string_view kept = text::trim(without_calls);
  // A later sentence can change how an earlier one reads (a copied recall block's head takes the
  // lines before it too): what went out stays out, and nothing that disagrees with it follows.
  if (kept.size() <= sent_.size() || kept.substr(0, sent_.size()) != sent_) return {};
  std::string more(kept.substr(sent_.size()));
  sent_ += more;
  return more;
}

std::string NodeTextStreamScreen::feed(std::string_view piece) {
  whole_ += piece;
  size_t decided = whole_sentences_length(whole_);
  const size_t from = std::max(decided, decided_);
  if (whole_.size() - from > kLongestHeldStretch) {
    // The words before the cut go out only when the stretch with the held words after them holds
    // none of the node's texts: a copied run that begins before the cut ends among those words.
    size_t words_end = from;
    const size_t cut = cut_before_last_words(whole_, from, kCopiedRunWords - 1, &words_end);
    const std::string_view stretch = std::string_view(whole_).substr(from, words_end - from);
    if (cut > from && remove_node_texts(stretch, texts_, person_).removed == 0) decided = cut;
  }
  // An object still being written may be a call: nothing of it is decided before it closes.
  decided = std::min(decided, unclosed_object_start(whole_));
  if (decided <= decided_) return {};
  decided_ = decided;
  return release(std::string_view(whole_).substr(0, decided));
}

std::string NodeTextStreamScreen::finish() {
  decided_ = whole_.size();
  return release(whole_);
}

}  // namespace sivo::chat

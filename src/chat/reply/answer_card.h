// Answer cards: a long answer that lines up several facts of the same kind may carry a small card
// (a title, an optional headline figure and label/value rows) as a fenced "sivo-widget" block that
// the chat UI renders. This file holds the contract both chat transports share: when a card is
// tried, the messages and schema of the card call, reading and normalising the model's card, the
// block that carries it, and the repair of a half-streamed card into a live preview.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::chat {

// A card is tried only for an answer at least this long (characters, trimmed).
inline constexpr size_t kCardMinAnswerChars = 120;
inline constexpr size_t kCardQuestionChars = 400;
inline constexpr size_t kCardAnswerChars = 4000;
inline constexpr size_t kCardMaxRows = 12;
inline constexpr uint32_t kCardMaxTokens = 400;
inline constexpr std::string_view kCardFence = "```sivo-widget";

// The strict schema of the card the model writes.
nlohmann::json answer_card_schema();
// The fixed instructions of the card call.
std::string_view answer_card_prompt();

// Whether a card is tried for this answer: long enough and holding no card block yet.
bool card_wanted(std::string_view answer);
// The system and user messages of the card call; none when the cut answer is empty.
std::optional<nlohmann::json> answer_card_messages(std::string_view question, std::string_view answer);

// The text inside a leading "```json" or "```" fence, trimmed; the trimmed text when it has none.
std::string strip_json_fence(std::string_view text);
// {"kind":"card","data":{...}} from the model's object: non-empty trimmed texts and up to twelve
// rows that have a label or a value; none with fewer than two rows, or (when required) without
// "worth_showing": true.
std::optional<nlohmann::ordered_json> normalize_answer_card(const nlohmann::json& card, bool require_worth_showing);
// The model's finished text read as a card (the JSON, or the part from its first "{" to its last
// "}"); none when unreadable or not worth showing.
std::optional<nlohmann::ordered_json> parse_answer_card(std::string_view text);
// "\n```sivo-widget\n{card}\n```" with the card as compact JSON.
std::string answer_card_block(const nlohmann::ordered_json& card);

// The card a half-streamed text shows so far: the longest readable prefix closed with the
// brackets it still owes (a half-written last row dropped), normalised without "worth_showing".
std::optional<nlohmann::ordered_json> preview_answer_card(std::string_view streamed);

}  // namespace sivo::chat

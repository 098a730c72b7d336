// Replies the server writes itself from measured facts: ordered (label, value) rows and a line of
// what the person needs to know. A model words the reply from the rows alone; when none answers,
// the rows are the reply as a two-column Markdown table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sivo::chat {

using ChatFacts = std::vector<std::pair<std::string, std::string>>;

// Asks a model for the reply worded from the facts alone; none when nothing usable came back.
using SayFromFacts = std::function<boost::asio::awaitable<std::optional<std::string>>(
    const ChatFacts& facts, const std::string& message, const std::string& purpose)>;

// "| | |\n| --- | --- |\n" and one "| label | value |" line per fact ("|" -> "/", newline ->
// space); empty for no facts.
std::string render_markdown_table(const ChatFacts& facts);

// The chat request that asks for the reply: a system message with the rules, the purpose and,
// when given, the sentence to fall back on; a user message with the facts and the person's words.
nlohmann::json say_from_facts_messages(const ChatFacts& facts, std::string_view message,
                                       std::string_view purpose, std::string_view fallback = {});

// The reply `say` words from the facts (trimmed), else the facts as a table. No facts, no ask.
boost::asio::awaitable<std::string> say_facts_or_table(const SayFromFacts& say, const ChatFacts& facts,
                                                       std::string message, std::string purpose);

}  // namespace sivo::chat

// The closing line of an operator run the person started: a few sentences in their own language
// written by a small model from facts the run measured (how it ended, the files, what it and its
// tools reported, its verdict), and checked against those facts before it goes out. A reply that
// names a number, a file, a path or a link the facts do not hold is thrown away and asked for once
// more with the reason; when no reply passes, the run's own summary words go out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "operator/run/operator_result.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

using Facts = std::vector<std::pair<std::string, std::string>>;

// Pushes the pair, both trimmed, when the trimmed value is not empty.
void add_fact_if_present(Facts& facts, std::string_view label, std::string_view value);

// Runs of ASCII digits; a "." or "," between two digits joins them and is dropped (1,500 -> 1500).
std::vector<std::string> number_tokens(std::string_view text);
// The words of at least 4 characters that look like a file name, a path or a link.
std::vector<std::string> named_things(std::string_view text);
// Why a composed reply may not go out, or none: unreadable, empty, or naming a number or a thing
// the facts do not hold. Every number counts, however short: a count the run never measured is
// as wrong as a long one.
struct CheckedReply {
  std::optional<std::string> say;
  std::string refusal;
  bool against_facts = false;  // the refusal names a number or a name the facts do not hold
};
CheckedReply check_reply_against_facts(std::string_view reply, const Facts& facts);
// The first number or named thing of `say` that the facts do not hold, as the refusal says it
// ("number 120 is not in the facts"); none when everything it names was measured.
std::optional<std::string> said_beyond_facts(std::string_view say, const Facts& facts);

// One JSON-schema question to the decision lane: the answer text or the failure. The coroutines
// below take it by value: it must live as long as they run, past the statement that starts them.
using DecisionAsk = std::function<boost::asio::awaitable<Result<std::string>>(nlohmann::json messages,
                                                                              nlohmann::json schema)>;

// The reply written from the facts alone, after at most two attempts; none for no facts, a lane
// that fails, or two refused replies.
boost::asio::awaitable<std::optional<std::string>> say_from_facts(DecisionAsk ask, Facts facts,
                                                                  std::string words, std::string purpose);

// The same reply with the texts of a card of buttons shown under it: its title and the label of
// the button that turns the offer down, each kept only when it is 1 to 40 characters (trimmed).
struct SaidFromFacts {
  std::string say;
  std::optional<std::string> card_title;
  std::optional<std::string> decline_label;
};
boost::asio::awaitable<std::optional<SaidFromFacts>> say_from_facts_with_card(DecisionAsk ask, Facts facts,
                                                                              std::string words,
                                                                              std::string purpose, bool card);
// A card field of a reply object: the trimmed text when it is 1 to 40 characters, else none.
std::optional<std::string> card_text_field(const nlohmann::json& reply, const char* key);

// The facts a finished run is told by, in their order; `words` the person's words of its task (the
// task after its heading, before the blocks the chat adds), cut once by the caller.
Facts finish_line_facts(const OperatorResult& result, const std::vector<nlohmann::json>& evidence,
                        std::string_view words);

// The closing line: the reply from the facts, else the run's own summary words; redacted and
// clipped either way.
boost::asio::awaitable<std::string> compose_operator_finish_line(DecisionAsk ask, OperatorResult result,
                                                                 std::vector<nlohmann::json> evidence,
                                                                 std::string task);
// How long one attempt at the closing line may take in all, in milliseconds: by default the
// decision lane's limit for a 220-token answer, ceil(220 / 12) + 4 = 23 s or SIVO_DECISION_TIMEOUT_SECS
// when that is longer; the setting SIVO_FINISH_LINE_WINDOW_MS, 100 to 600000.
inline constexpr int64_t kFinishLineWindowMs = 23000;
inline constexpr int64_t kFinishLineWindowMaxMs = 600000;
std::chrono::milliseconds finish_line_window(const Env& env);
// The node's decision lane as the finish line asks it, each attempt bounded by the window, and by
// `due` when the run owes its verdict by then (past it the lane is not asked).
DecisionAsk node_finish_line_ask(server::AppState& state,
                                 std::optional<std::chrono::steady_clock::time_point> due = std::nullopt);

}  // namespace sivo::operator_

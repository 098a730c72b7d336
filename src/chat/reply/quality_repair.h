// The one repair call of a local answer that failed the quality check: the model is asked to
// rewrite its last answer, told why it failed, with the recent conversation and the person's own
// words; the rewrite stands only when it passes the checks. An answer that denies it can see what
// the node gave it (the person's memory, the conversation) is rewritten so on every local road.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::chat {

inline constexpr size_t kRepairHistoryMessages = 12;
inline constexpr uint32_t kRepairMaxTokens = 256;
// The quality check's reason for an answer that denies the context it was given.
inline constexpr std::string_view kContextDenialVerdict = "answer refused to use the active chat context";

// The rules the rewrite follows, added after the chat system prompt.
std::string_view quality_repair_contract();

// The rewrite instruction: the reason the answer failed, then the person's latest message quoted.
// Its words are the node's own, never an answer's.
std::string quality_repair_instruction(std::string_view reason, std::string_view person_words);

// The repair request's messages: the system prompt with the contract, the request's user and
// assistant messages (the last 12 when there are 13 or more), the failed answer (not when it was a
// denial of the context), and the rewrite instruction naming the reason and quoting the person's
// latest message.
nlohmann::json quality_repair_messages(std::string_view system_prompt,
                                       const std::vector<nlohmann::json>& request, std::string_view answer,
                                       std::string_view reason);

// Whether a rewrite of a denied answer to `request` may stand: something, no denial itself, not
// the person's message given back, not running in a loop, and holding one of the names the
// recalled lines of the request's latest message hold beyond the person's words (when they hold
// any): a rewrite that still draws on nothing of it ("a city or town") answers nothing.
bool usable_rewrite(std::string_view rewrite, const nlohmann::json& request);

// One non-streamed call of the model that gave the answer: its text, none when it failed.
using RewriteCall =
    std::function<boost::asio::awaitable<std::optional<std::string>>(nlohmann::json messages, uint32_t max_tokens)>;
// The rewrite of an answer that denies the context of `request` (the messages it was asked with,
// its system message first when it has one), asked once with the repair request: the model's
// text, for the road to screen of its own texts and to hand to `kept_rewrite`. None without a
// call, when the answer denies nothing, or when the call gave nothing.
boost::asio::awaitable<std::optional<std::string>> rewrite_context_denial(const RewriteCall& call,
                                                                          const nlohmann::json& request,
                                                                          std::string_view answer);

// The screened rewrite when it is usable (trimmed), else none; the log says which.
std::optional<std::string> kept_rewrite(std::optional<std::string> screened, const nlohmann::json& request);

}  // namespace sivo::chat

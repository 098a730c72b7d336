// The repair of a near-miss tool call: an answer that looks like a chat tool call but does not
// parse is shown to the node's tool gate with the fourteen chat tools, and a call the gate writes
// back is taken. The gate only proposes; any failure leaves the answer as it was.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "chat/tools/chat_tool_executor.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat::tools {

// How much of the end of an answer the prompt carries: with the catalogue it fits the gate lane's
// 2048-token context and leaves room for the gate's answer.
inline constexpr size_t kRepairAttemptChars = 1500;

// "<tool_gate>\ntools:\n{catalogue}\nattempt:\n```tool\n{answer}\n```\noutput:\n": the chat tools in
// their compact form (name, first sentence, typed parameters) and the answer, cut to its last
// `kRepairAttemptChars` characters.
std::string near_miss_repair_prompt(std::string_view answer);

// The call the gate wrote: a JSON object (fences allowed, the first of an array) with a non-empty
// text "name"; its arguments are "arguments", else an empty object.
std::optional<ChatToolCall> read_repaired_tool_call(std::string_view output);

// The gate's answer to the prompt, asked on the blocking pool so the session's thread is never
// held; none when the node has no gate or it gave nothing.
boost::asio::awaitable<std::optional<std::string>> repair_tool_call_blocking(server::AppState& app,
                                                                             std::string prompt);

}  // namespace sivo::chat::tools

// The agentic-work read: before a status question that names several of the node's own systems
// takes the early kernel route, the run asks its model lane one strict yes-or-no question: does
// carrying the message out mean doing work on the machine, or is it a question to be answered in
// words? Only a clear yes sends the request to the kernel; a no, a lane error, an unreadable
// answer or a read cut at its window leave the request to the routes after it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/result.h"

namespace sivo::operator_ {

struct OperatorServices;

enum class AgenticWork { work, question, no_answer };

// The read's output limit and the most of the request it is shown.
inline constexpr uint32_t kAgenticWorkMaxTokens = 30;
inline constexpr size_t kAgenticWorkTextChars = 1200;

// SIVO_AGENTIC_WORK_WINDOW_MS (100-600000); unset or unparsable gives 20000: the most the read
// may take, the wait for the lane's turn included.
std::chrono::milliseconds agentic_work_window(const Env& env);

// The classified text: the run's request (its heading stripped where the run started), trimmed,
// its first 1,200 characters.
std::string agentic_work_text(std::string_view core_request);
nlohmann::json agentic_work_messages(std::string_view text);
nlohmann::json agentic_work_schema();

// One call of the decision lane: the messages, the schema and the output limit; the answer text
// or the lane's error. It carries no time limit of its own: the read bounds it.
using AgenticWorkAsk = std::function<boost::asio::awaitable<Result<std::string>>(
    nlohmann::json messages, nlohmann::json schema, uint32_t max_tokens)>;

// The read of the run's request (its heading stripped where the run started), within `window`.
// Never fails; logs its "[AgenticWork]" line (none for an empty text or
// an answer without a boolean `agentic_work`).
boost::asio::awaitable<AgenticWork> classify_agentic_work(const AgenticWorkAsk& ask, std::string request,
                                                          std::chrono::milliseconds window);

// The same through the node's decision lane on `port` (the run's model port), within the window
// the environment sets; no lane installed is a lane error.
boost::asio::awaitable<AgenticWork> classify_agentic_work(const OperatorServices& services,
                                                          std::string request, uint16_t port);

}  // namespace sivo::operator_

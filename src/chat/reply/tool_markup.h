// Tool-call and search markup that nothing will execute, removed from an answer; and the step
// that replaces an answer already shown when such markup had to be removed from it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

namespace sivo::chat {

std::string strip_tool_markup(std::string_view text);
// Search tags removed, then tool markup, then the progress phrases.
std::string strip_search_markup(std::string_view text);

// Shows the whole new reply text to the turn's client as a correction of what it already saw.
using ReplaceSender = std::function<boost::asio::awaitable<void>(std::string text)>;

// The synchronous half: true (after logging) when `answer` held tool-call markup that was
// removed, in which case the client must be sent the new text.
bool strip_unexecuted_tool_call(std::string& answer);
// Removes an unexecuted tool call from the finished answer and, when it changed, shows the new
// text through `send_replace` and waits for it. `answer` must outlive the wait.
boost::asio::awaitable<void> remove_unexecuted_tool_call(std::string& answer,
                                                         const ReplaceSender& send_replace);

}  // namespace sivo::chat

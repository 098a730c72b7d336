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

// The text without the bare JSON objects outside code blocks that have the shape of a call in a
// model's own syntax ({"name": ..., "arguments" | "parameters" | "input": ...}, or that under
// "function"); the text as it was when it holds none.
std::string without_bare_call_objects(std::string_view text);
// Where the first JSON object outside code blocks that has not closed yet begins; npos when none.
size_t unclosed_object_start(std::string_view text);

// Shows the whole new reply text to the turn's client as a correction of what it already saw.
using ReplaceSender = std::function<boost::asio::awaitable<void>(std::string text)>;

// The synchronous half: true (after logging) when `answer` held tool-call markup that was
// removed, in which case the client must be sent the new text. Besides the tags, a bare JSON
// object outside code blocks in the shape of a call ({"name": ..., "arguments": ...}) is a call
// in the model's own syntax and is removed too.
bool strip_unexecuted_tool_call(std::string& answer);
// Removes an unexecuted tool call from the finished answer and, when it changed, shows the new
// text through `send_replace` and waits for it. `answer` must outlive the wait.
boost::asio::awaitable<void> remove_unexecuted_tool_call(std::string& answer,
                                                         const ReplaceSender& send_replace);

}  // namespace sivo::chat

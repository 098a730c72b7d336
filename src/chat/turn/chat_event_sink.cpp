#include "chat/turn/chat_event_sink.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo::chat {

using nlohmann::json;

boost::asio::awaitable<bool> send_chat_event(ChatEventSink& sink, const json& event) {
  co_return co_await sink.send_text(dump_json(event));
}

namespace {

// The shown text without its trailing white space (a streamed reply often ends in a space or line
// break that the clean-up later drops).
std::string_view without_trailing_space(std::string_view s) {
  const std::string_view trimmed = text::trim(s);
  if (trimmed.empty()) return {};
  return s.substr(0, static_cast<size_t>(trimmed.data() - s.data()) + trimmed.size());
}

// Built outside the coroutine: g++ 12 cannot lower brace-initialised JSON with string literals
// inside a coroutine body.
json token_event(std::string_view content) { return json{{"type", "token"}, {"content", content}}; }
json replace_event(std::string_view text) { return json{{"type", "replace"}, {"text", text}}; }

void log_replace_fallback() {
  log::out(
      "[Turn] the corrected reply could not be shown here: this client cannot take back text it has shown - "
      "the conversation keeps the corrected one");
}

}  // namespace

boost::asio::awaitable<bool> send_reply_text(ChatEventSink& sink, std::string_view new_text,
                                             std::string_view shown_text) {
  if (shown_text.empty()) {
    if (new_text.empty()) co_return true;
    co_return co_await send_chat_event(sink, token_event(new_text));
  }
  if (sink.kind() == ChatSinkKind::websocket)
    co_return co_await send_chat_event(sink, replace_event(new_text));

  const std::string_view prefix = without_trailing_space(shown_text);
  if (new_text.starts_with(prefix)) {
    const std::string_view continuation = new_text.substr(prefix.size());
    if (continuation.empty()) co_return true;
    co_return co_await send_chat_event(sink, token_event(continuation));
  }
  log_replace_fallback();
  co_return co_await send_chat_event(sink, replace_event(new_text));
}

}  // namespace sivo::chat

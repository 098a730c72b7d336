#include "chat/turn/engine_stream.h"

#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "chat/turn/off_io.h"

namespace sivo::chat {

boost::asio::awaitable<HttpStream::Event> await_stream_event(server::AppState* state, HttpStream& stream) {
  std::function<HttpStream::Event()> job = [&stream] { return stream.next(); };
  co_return co_await off_io(state, std::move(job));
}

boost::asio::awaitable<std::expected<HttpHead, HttpError>> engine_head(http::AsyncHttpStream& stream) {
  http::AsyncHttpStream::Event event = co_await stream.next();
  if (auto* head = std::get_if<HttpHead>(&event)) co_return *head;
  if (auto* error = std::get_if<HttpError>(&event)) co_return std::unexpected(*error);
  HttpError ended;
  ended.message = "the connection closed before an answer";
  co_return std::unexpected(ended);
}

boost::asio::awaitable<std::string> engine_text(http::AsyncHttpStream& stream) {
  std::string text;
  for (;;) {
    http::AsyncHttpStream::Event event = co_await stream.next();
    if (std::holds_alternative<HttpHead>(event)) continue;
    auto* chunk = std::get_if<http::AsyncHttpStream::Chunk>(&event);
    if (chunk == nullptr) break;
    text += chunk->bytes;
  }
  co_return text;
}

boost::asio::awaitable<EngineStreamEnd> read_engine_stream(http::AsyncHttpStream& stream,
                                                           lanes::EngineFraming framing,
                                                           EngineStreamSteps& steps) {
  lanes::EngineStreamReader lines(framing);
  const auto take = [&steps](lanes::EngineStreamRecord&& record) { steps.take_record(std::move(record)); };
  for (;;) {
    std::optional<http::AsyncHttpStream::Event> event = co_await steps.next_event(stream);
    if (!event) co_return EngineStreamEnd::client_stopped;
    if (std::holds_alternative<HttpHead>(*event)) continue;
    const auto* chunk = std::get_if<http::AsyncHttpStream::Chunk>(&*event);
    if (chunk != nullptr) {
      lines.feed(chunk->bytes, take);
    } else {
      steps.stream_ends(std::get_if<HttpError>(&*event));
      lines.finish(take);
    }
    const bool go_on = co_await steps.after_records(chunk == nullptr);
    if (chunk == nullptr) co_return EngineStreamEnd::stream_ended;
    if (!go_on) co_return EngineStreamEnd::steps_stopped;
  }
}

}  // namespace sivo::chat

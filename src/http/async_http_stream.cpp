#include "http/async_http_stream.h"

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>

namespace sivo::http {

namespace asio = boost::asio;

// The consumer's wake-up. It is the stream's own, not the inbox's: a channel belongs to its
// executor's context and must go before that context does, while the inbox may live on in the
// client's loop thread after the stream (and its context, in a short-lived caller) are gone.
struct AsyncHttpStream::Wake {
  explicit Wake(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

// Shared with the client's callbacks, which may outlive the stream by a poll tick.
struct AsyncHttpStream::Inbox {
  // Body bytes held here at most before the transfer is paused: the consumer's pace bounds the
  // memory a fast sender can fill, whatever the body's length.
  static constexpr size_t kHeldBytesLimit = size_t{4} << 20;

  void push(Event event) {
    std::lock_guard lock(mutex);
    if (auto* chunk = std::get_if<Chunk>(&event)) held_bytes += chunk->bytes.size();
    events.push_back(std::move(event));
    // A consumer that is busy takes the queued pieces one after another without waiting: it
    // needs no wake-up for a piece behind one it has not taken yet.
    if (events.size() > 1 || wake == nullptr) return;
    // A full channel already holds a wake-up that the consumer has not taken: nothing is lost.
    // Sent under the lock, so that a stream being dropped cannot take the channel away meanwhile.
    wake->channel.try_send(boost::system::error_code());
  }

  // The stream is going: nothing is woken any more.
  void forget_wake() {
    std::lock_guard lock(mutex);
    wake = nullptr;
  }

  // Asked by the client's loop before each piece of body.
  bool accepting() {
    std::lock_guard lock(mutex);
    if (held_bytes < kHeldBytesLimit) return true;
    paused = true;
    return false;
  }

  // The next event; `resume` tells whether the transfer waits for the room this pop made.
  std::optional<Event> pop(bool& resume) {
    std::lock_guard lock(mutex);
    resume = false;
    if (events.empty()) {
      if (last) return *last;
      return std::nullopt;
    }
    Event event = std::move(events.front());
    events.pop_front();
    if (auto* chunk = std::get_if<Chunk>(&event)) {
      held_bytes -= std::min(held_bytes, chunk->bytes.size());
      resume = paused;
      paused = false;
    }
    if (std::holds_alternative<End>(event) || std::holds_alternative<HttpError>(event)) last = event;
    return event;
  }

  std::mutex mutex;
  std::deque<Event> events;
  size_t held_bytes = 0;
  bool paused = false;
  std::optional<Event> last;  // the end or failure, given again to later calls
  Wake* wake = nullptr;       // the stream's, while it lives
};

AsyncHttpStream::AsyncHttpStream(HttpClient& client, HttpRequest request, asio::any_io_executor executor)
    : client_(client),
      inbox_(std::make_shared<Inbox>()),
      cancel_(std::make_shared<CancelToken>()),
      wake_(std::make_unique<Wake>(std::move(executor))) {
  inbox_->wake = wake_.get();
  // A caller's token is the stream's own: cancelling it ends the request at once, and dropping
  // the stream cancels it.
  if (request.cancel) cancel_ = request.cancel;
  request.cancel = cancel_;
  HttpCallbacks callbacks;
  callbacks.on_head = [inbox = inbox_](const HttpHead& head) { inbox->push(head); };
  callbacks.on_chunk = [inbox = inbox_](std::string_view bytes) { inbox->push(Chunk{std::string(bytes)}); };
  callbacks.on_done = [inbox = inbox_](std::optional<HttpError> error) {
    if (error)
      inbox->push(std::move(*error));
    else
      inbox->push(End{});
  };
  callbacks.accepting = [inbox = inbox_] { return inbox->accepting(); };
  client.start(std::move(request), std::move(callbacks));
}

AsyncHttpStream::~AsyncHttpStream() {
  inbox_->forget_wake();
  cancel_->cancel();
}

asio::awaitable<AsyncHttpStream::Event> AsyncHttpStream::next() {
  for (;;) {
    bool resume = false;
    std::optional<Event> event = inbox_->pop(resume);
    if (resume) client_.wake();
    if (event) co_return std::move(*event);
    co_await wake_->channel.async_receive(asio::use_awaitable);
  }
}

}  // namespace sivo::http

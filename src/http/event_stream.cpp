// Bounded event queue of a server-sent event stream.
#include "http/event_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

namespace sivo::http {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A wake-up flag that survives being raised before anyone waits: a channel of one slot, raised
// with try_send (a raise on a full slot is already pending) and awaited with receive. Waiters
// always re-check the guarded state after waking, so a stale raise costs one extra loop.
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

void raise(const std::shared_ptr<Signal>& signal) {
  if (signal) signal->try_send(boost::system::error_code{});
}

}  // namespace

struct EventStream::State {
  mutable std::mutex mutex;
  std::deque<std::string> queue;
  bool senders_gone = false;
  bool receiver_gone = false;
  std::shared_ptr<Signal> data_ready;   // the writer waits on it
  std::shared_ptr<Signal> space_ready;  // senders wait on it

  // Created by the first side that waits, on its executor; both sides run on one io_context.
  static std::shared_ptr<Signal> ensure(std::shared_ptr<Signal>& slot,
                                        const asio::any_io_executor& executor) {
    if (!slot) slot = std::make_shared<Signal>(executor, 1);
    return slot;
  }
};

EventStream::EventStream(EventStreamOptions options) : options_(options), state_(std::make_unique<State>()) {
  if (options_.capacity == 0) options_.capacity = 1;
}

EventStream::~EventStream() = default;

asio::awaitable<bool> EventStream::push(std::string data) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Signal> wait_on;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) {
        // Pass the wake-up on: other senders may be waiting on the same signal.
        raise(state_->space_ready);
        co_return false;
      }
      if (state_->queue.size() < options_.capacity) {
        state_->queue.push_back(std::move(data));
        raise(state_->data_ready);
        // Several senders can wait on one raise: when room is left, wake the next one too.
        if (state_->queue.size() < options_.capacity) raise(state_->space_ready);
        co_return true;
      }
      wait_on = State::ensure(state_->space_ready, executor);
    }
    co_await wait_on->async_receive(kTuple);
  }
}

bool EventStream::try_push(std::string data) {
  std::lock_guard lock(state_->mutex);
  if (state_->receiver_gone || state_->queue.size() >= options_.capacity) return false;
  state_->queue.push_back(std::move(data));
  raise(state_->data_ready);
  return true;
}

void EventStream::senders_gone() {
  std::lock_guard lock(state_->mutex);
  state_->senders_gone = true;
  raise(state_->data_ready);
}

bool EventStream::receiver_gone() const {
  std::lock_guard lock(state_->mutex);
  return state_->receiver_gone;
}

asio::awaitable<EventPull> EventStream::pull() {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(options_.keep_alive);
  for (;;) {
    std::shared_ptr<Signal> wait_on;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->queue.empty()) {
        EventBatch batch;
        batch.events.assign(std::make_move_iterator(state_->queue.begin()),
                            std::make_move_iterator(state_->queue.end()));
        state_->queue.clear();
        raise(state_->space_ready);
        co_return batch;
      }
      if (state_->senders_gone) co_return StreamEnded{};
      wait_on = State::ensure(state_->data_ready, executor);
    }
    auto woke = co_await (wait_on->async_receive(kTuple) || timer.async_wait(kTuple));
    if (woke.index() == 1) co_return KeepAliveDue{};
  }
}

void EventStream::close_receiver() {
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->queue.clear();
  raise(state_->space_ready);
}

struct EventSender::Hold {
  std::shared_ptr<EventStream> stream;
  ~Hold() {
    if (stream) stream->senders_gone();
  }
};

EventSender::EventSender(std::shared_ptr<EventStream> stream) : hold_(std::make_shared<Hold>()) {
  hold_->stream = std::move(stream);
}

asio::awaitable<bool> EventSender::send(std::string data) {
  // Keep the hold alive for the whole wait, even if this copy is closed meanwhile.
  const auto hold = hold_;
  if (!hold || !hold->stream) co_return false;
  co_return co_await hold->stream->push(std::move(data));
}

bool EventSender::try_send(std::string data) {
  if (!hold_ || !hold_->stream) return false;
  return hold_->stream->try_push(std::move(data));
}

asio::awaitable<bool> EventSender::send_within(std::string data, std::chrono::milliseconds limit) {
  const auto hold = hold_;
  if (!hold || !hold->stream) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  auto pushed = hold->stream->push(std::move(data));
  auto outcome = co_await (std::move(pushed) || timer.async_wait(kTuple));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

bool EventSender::client_gone() const { return !hold_ || !hold_->stream || hold_->stream->receiver_gone(); }

void EventSender::close() { hold_.reset(); }

EventStreamResponse make_event_stream_response(EventStreamOptions options) {
  auto stream = std::make_shared<EventStream>(options);
  EventStreamResponse out{EventSender(stream), Response{}};
  out.response.status = 200;
  out.response.headers.set("Content-Type", "text/event-stream");
  out.response.headers.set("Cache-Control", "no-cache");
  out.response.event_stream = std::move(stream);
  return out;
}

EventStreamResponse make_line_stream_response(size_t capacity) {
  EventStreamOptions options;
  options.capacity = capacity;
  options.raw_lines = true;
  auto out = make_event_stream_response(options);
  out.response.headers.set("Content-Type", "application/x-ndjson");
  return out;
}

std::string frame_server_sent_event(std::string_view data) {
  // CR, LF and CRLF all end a line on the reading side, so each starts a new data line here.
  std::string out = "data: ";
  out.reserve(data.size() + 8);
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      out += "\ndata: ";
    } else {
      out += c;
    }
  }
  out += "\n\n";
  return out;
}

}  // namespace sivo::http

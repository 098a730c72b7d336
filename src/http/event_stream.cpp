// Bounded event queue of a server-sent event stream.
#include "http/event_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace sivo::http {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A wake-up flag that survives being raised before anyone waits: a channel of one slot, raised
// with try_send (a raise on a full slot is already pending) and awaited with receive. Waiters
// always re-check the guarded state after waking, so a stale raise costs one extra loop.
//
// A channel belongs to the context of its executor and must go before that context does. Each
// wait therefore makes its own, in the waiting coroutine's frame (which its context destroys at
// the latest when it goes), and lends it to the stream's state only while it waits: nothing the
// state keeps, and nothing a sender's last hold does when it is dropped late, ever touches a
// channel whose context is gone.
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A context that is being shut down abandons its channels' waiters first (its channel service goes
// before its scheduler destroys the coroutine frames, and with them the senders whose last hold
// raises), and a raise then would complete a waiter that is gone: a stopped context is raised no
// more, as no coroutine of it can run again anyway.
void raise(Signal* signal) {
  if (!signal) return;
  if (const auto* io = signal->get_executor().target<asio::io_context::executor_type>();
      io && io->context().stopped())
    return;
  signal->try_send(boost::system::error_code{});
}

}  // namespace

struct EventStream::State {
  mutable std::mutex mutex;
  std::deque<std::string> queue;
  bool senders_gone = false;
  bool receiver_gone = false;
  Signal* data_waiter = nullptr;       // the writer's wake-up while it waits
  std::vector<Signal*> space_waiters;  // each waiting sender's wake-up

  // Called with the mutex held.
  void raise_space() {
    for (Signal* waiter : space_waiters) raise(waiter);
  }
};

namespace {

// One wait's own wake-up, lent to the state from construction (under the caller's lock) until it
// is destroyed, however the wait ends.
class LentSignal {
 public:
  LentSignal(const asio::any_io_executor& executor, std::mutex& mutex, Signal*& slot)
      : signal_(executor, 1), mutex_(mutex), slot_(&slot) {
    slot = &signal_;
  }
  LentSignal(const asio::any_io_executor& executor, std::mutex& mutex, std::vector<Signal*>& list)
      : signal_(executor, 1), mutex_(mutex), list_(&list) {
    list.push_back(&signal_);
  }
  ~LentSignal() {
    std::lock_guard lock(mutex_);
    if (slot_ && *slot_ == &signal_) *slot_ = nullptr;
    if (list_) std::erase(*list_, &signal_);
  }
  LentSignal(const LentSignal&) = delete;
  LentSignal& operator=(const LentSignal&) = delete;
  Signal& signal() { return signal_; }

 private:
  Signal signal_;
  std::mutex& mutex_;
  Signal** slot_ = nullptr;
  std::vector<Signal*>* list_ = nullptr;
};

}  // namespace

EventStream::EventStream(EventStreamOptions options) : options_(options), state_(std::make_unique<State>()) {
  if (options_.capacity == 0) options_.capacity = 1;
}

EventStream::~EventStream() = default;

asio::awaitable<bool> EventStream::push(std::string data) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<LentSignal> wait_on;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) {
        // Pass the wake-up on: other senders may be waiting too.
        state_->raise_space();
        co_return false;
      }
      if (state_->queue.size() < options_.capacity) {
        state_->queue.push_back(std::move(data));
        raise(state_->data_waiter);
        // Several senders can wait for room: when room is left, wake them to take it.
        if (state_->queue.size() < options_.capacity) state_->raise_space();
        co_return true;
      }
      wait_on.emplace(executor, state_->mutex, state_->space_waiters);
    }
    co_await wait_on->signal().async_receive(kTuple);
  }
}

bool EventStream::try_push(std::string data) {
  std::lock_guard lock(state_->mutex);
  if (state_->receiver_gone || state_->queue.size() >= options_.capacity) return false;
  state_->queue.push_back(std::move(data));
  raise(state_->data_waiter);
  return true;
}

void EventStream::senders_gone() {
  std::lock_guard lock(state_->mutex);
  state_->senders_gone = true;
  raise(state_->data_waiter);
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
    std::optional<LentSignal> wait_on;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->queue.empty()) {
        EventBatch batch;
        batch.events.assign(std::make_move_iterator(state_->queue.begin()),
                            std::make_move_iterator(state_->queue.end()));
        state_->queue.clear();
        state_->raise_space();
        co_return batch;
      }
      if (state_->senders_gone) co_return StreamEnded{};
      wait_on.emplace(executor, state_->mutex, state_->data_waiter);
    }
    auto woke = co_await (wait_on->signal().async_receive(kTuple) || timer.async_wait(kTuple));
    if (woke.index() == 1) co_return KeepAliveDue{};
  }
}

void EventStream::close_receiver() {
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->queue.clear();
  state_->raise_space();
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

// Server-sent event streams: a bounded queue between the task that produces events and the
// connection that writes them. The transport frames each event, writes a keep-alive comment while
// the producer is silent, and ends the body once every sender is gone and the queue is drained.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/message.h"

namespace sivo::http {

struct EventStreamOptions {
  size_t capacity = 64;                          // unread events before a sender waits
  std::chrono::milliseconds keep_alive{15'000};  // silence before the ":" comment is written
  // Newline-delimited lines instead of server-sent events: each event is written as it stands
  // (the producer ends it with its line feed) and a silence writes nothing.
  bool raw_lines = false;
};

class EventStream;

// The producing end. Copies share one hold on the stream: the stream ends when the last copy is
// destroyed (or `close`d), after the events already queued are delivered.
class EventSender {
 public:
  EventSender() = default;  // bound to no stream: every send fails
  explicit EventSender(std::shared_ptr<EventStream> stream);

  // Queues one event's data; waits while `capacity` events are unread. False once the client has
  // gone (or for a sender bound to nothing): the event is dropped and later sends fail at once.
  boost::asio::awaitable<bool> send(std::string data);
  // Queues the event only when there is room now; false when it was dropped (full, or gone).
  bool try_send(std::string data);
  // Like send(), but gives up (dropping the event, false) once `limit` has passed without room.
  boost::asio::awaitable<bool> send_within(std::string data, std::chrono::milliseconds limit);
  bool client_gone() const;
  // Lets go of this copy's hold; the stream ends when no copy holds it any more.
  void close();

 private:
  struct Hold;
  std::shared_ptr<Hold> hold_;
};

struct EventStreamResponse {
  EventSender sender;
  Response response;  // 200, text/event-stream, no-cache; return it from the handler
};

EventStreamResponse make_event_stream_response(EventStreamOptions options = {});
// A stream of newline-delimited JSON lines: 200, application/x-ndjson, no-cache.
EventStreamResponse make_line_stream_response(size_t capacity);

// One event on the wire: a "data: " line per line of `data`, then a blank line.
std::string frame_server_sent_event(std::string_view data);

// What the writing side takes from the stream next.
struct EventBatch {
  std::vector<std::string> events;
};
struct KeepAliveDue {};
struct StreamEnded {};
using EventPull = std::variant<EventBatch, KeepAliveDue, StreamEnded>;

// Shared state of one stream. Thread-safe: the producer and the connection may run on
// different threads of the runtime.
class EventStream {
 public:
  explicit EventStream(EventStreamOptions options);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  const EventStreamOptions& options() const { return options_; }

  // Producer side (through EventSender).
  boost::asio::awaitable<bool> push(std::string data);
  bool try_push(std::string data);
  void senders_gone();
  bool receiver_gone() const;

  // Writer side: every queued event (in order), or a keep-alive after the interval without one,
  // or the end once the senders are gone and nothing is queued.
  boost::asio::awaitable<EventPull> pull();
  // The client went away: queued events are dropped and waiting senders fail.
  void close_receiver();

 private:
  struct State;
  EventStreamOptions options_;
  std::unique_ptr<State> state_;
};

}  // namespace sivo::http

// Test helpers of the chat session: an in-process WebSocket whose incoming messages a test
// scripts and whose sent messages it reads with a time limit, and a harness that runs one session
// over it on a real database file with stand-in services. Their bodies live in session_fixtures.cpp.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat/session/chat_session_loop.h"
#include "chat/session/chat_session_services.h"
#include "core/time.h"
#include "http/websocket.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat::testing {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
constexpr std::chrono::seconds kWaitLimit{10};

// The server side of a WebSocket, driven by a test: `push_*` queues what the client "sends",
// `next_sent` returns what the session sent.
class ScriptedSocket final : public http::WebSocket {
 public:
  explicit ScriptedSocket(asio::any_io_executor executor) : wake_(executor, 1) {}

  void push_text(std::string text) { push(Incoming{http::WebSocketMessage{std::move(text), true}, {}}); }
  void push_binary(std::string data) { push(Incoming{http::WebSocketMessage{std::move(data), false}, {}}); }
  void push_json(const nlohmann::json& frame) { push_text(frame.dump()); }
  void push_too_large() { push(Incoming{std::nullopt, http::WebSocketReadError::too_large}); }
  void hang_up() { push(Incoming{std::nullopt, http::WebSocketReadError::closed}); }

  // The next message the session sent, parsed; nothing within the limit.
  std::optional<nlohmann::json> next_sent(std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock lock(mutex_);
    if (!sent_cv_.wait_for(lock, limit, [&] { return !sent_.empty(); })) return std::nullopt;
    std::string text = std::move(sent_.front());
    sent_.pop_front();
    return nlohmann::json::parse(text, nullptr, false);
  }
  // The next sent message's raw text.
  std::optional<std::string> next_sent_text(std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock lock(mutex_);
    if (!sent_cv_.wait_for(lock, limit, [&] { return !sent_.empty(); })) return std::nullopt;
    std::string text = std::move(sent_.front());
    sent_.pop_front();
    return text;
  }
  std::optional<uint16_t> close_code() const {
    std::lock_guard lock(mutex_);
    return close_code_;
  }

  asio::awaitable<std::expected<http::WebSocketMessage, http::WebSocketReadError>> read() override;
  asio::awaitable<bool> send_text(std::string data) override;
  asio::awaitable<void> close(uint16_t code, std::string) override;

 private:
  struct Incoming {
    std::optional<http::WebSocketMessage> message;
    std::optional<http::WebSocketReadError> error;
  };
  void push(Incoming in) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(in));
    }
    wake_.try_send(boost::system::error_code{});
  }

  mutable std::mutex mutex_;
  std::condition_variable sent_cv_;
  std::deque<Incoming> incoming_;
  std::deque<std::string> sent_;
  std::optional<uint16_t> close_code_;
  bool closed_ = false;
  Signal wake_;
};

// Built outside the coroutines: g++ 12 miscompiles braced JSON initialisers inside a coroutine body.
inline nlohmann::json turn_started_event(const WsIn& frame) {
  return {{"type", "turn_started"}, {"text", frame.text}, {"cid", frame.cid.value_or(0)}};
}
inline nlohmann::json turn_done_event(const std::string& how) { return {{"type", "done"}, {"content", how}}; }

// A turn stand-in: reports its start as {"type":"turn_started","text","cid"}, then ends with
// {"type":"done","content":"stopped"} once the session's cancel token fires, or with
// {"type":"done","content":"released"} once the test releases it. It counts the turn and takes
// the named conversation as the admission would.
// What a turn saw of its session.
struct SessionSeen {
  std::optional<double> latitude, longitude;
  std::optional<std::string> time_zone;
  bool location_given = false;
  bool web_default = false;
  bool compact_device = false;
  std::string system_prompt;
  size_t running_messages = 0;
  int64_t conversation_id = 0;
  int64_t viewed_conversation_id = 0;
  int64_t frame_arrival_ms = 0;
};

struct TurnStandIn {
  std::mutex mutex;
  bool hold = false;  // when false, the turn answers at once
  bool released = false;
  std::vector<WsIn> frames;
  std::vector<SessionSeen> seen;
  // Left in the session by the first turn, as an operator run's relay would.
  std::optional<std::string> queue_after_first;

  void release() {
    std::lock_guard lock(mutex);
    released = true;
  }
  bool is_released() {
    std::lock_guard lock(mutex);
    return released;
  }

  SessionTurnRunner runner() {
    return [this](ChatSocketSession& session, WsIn frame) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mutex);
        frames.push_back(frame);
        seen.push_back(SessionSeen{session.latitude, session.longitude, session.time_zone,
                                   session.location_given, session.web_default, session.compact_device,
                                   session.system_prompt, session.running_messages.size(),
                                   session.conversation_id, session.viewed_conversation_id,
                                   session.frame_arrival_ms});
        if (frames.size() == 1 && queue_after_first) session.queued_message = queue_after_first;
      }
      session.turns += 1;
      if (frame.cid && *frame.cid > 0) session.conversation_id = *frame.cid;
      const nlohmann::json started = turn_started_event(frame);
      co_await send_session_event(session, started);
      std::string how = "answered";
      if (hold) {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        for (;;) {
          if (session.turn_cancel->is_cancelled()) {
            how = "stopped";
            break;
          }
          if (is_released()) {
            how = "released";
            break;
          }
          // A turn polls its cancel token between pieces of work; the pause is the piece.
          tick.expires_after(std::chrono::milliseconds(2));
          co_await tick.async_wait(asio::use_awaitable);
        }
      }
      const nlohmann::json done = turn_done_event(how);
      co_await send_session_event(session, done);
    };
  }
};

// One session over a scripted socket, a real database file and stand-in services.
struct SessionHarness {
  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db(dir.file("sivora.db")));
  // One thread: a posted step of the test never runs beside a step of the session.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>(io.get_executor());
  std::shared_ptr<ChatSessionServices> services = std::make_shared<ChatSessionServices>();
  TurnStandIn turn;
  ManualClock clock;
  MapEnv env;
  // The idle timer fires when the test says so; `idle_waits` counts the waits begun.
  std::vector<std::shared_ptr<asio::steady_timer>> idle_timers;
  bool fire_requested = false;
  std::mutex idle_mutex;
  std::condition_variable idle_cv;
  int idle_waits = 0;
  int idle_fired = 0;          // timer waits that ended by firing
  int waits_at_last_fire = 0;  // idle_waits when the last one fired
  std::vector<int64_t> saved_kv_slots;
  std::future<void> finished;

  SessionHarness();
  ~SessionHarness();

  void start(ChatSocketParams params = {});
  bool ended(std::chrono::milliseconds limit = kWaitLimit) {
    return finished.wait_for(limit) == std::future_status::ready;
  }
  // Fires the idle timer and returns once the session has handled it and waits again.
  bool fire_idle_timer();

  // Sends a frame whose answer is known and returns every event up to that answer (excluded).
  std::vector<nlohmann::json> events_until_voice_ended();
};

}  // namespace sivo::chat::testing

#include "chat/session/testing/session_fixtures.h"

namespace sivo::chat::testing {

asio::awaitable<std::expected<http::WebSocketMessage, http::WebSocketReadError>> ScriptedSocket::read() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!incoming_.empty()) {
        Incoming next = std::move(incoming_.front());
        incoming_.pop_front();
        if (next.error) {
          closed_ = true;
          co_return std::unexpected(*next.error);
        }
        co_return std::move(*next.message);
      }
      if (closed_) co_return std::unexpected(http::WebSocketReadError::closed);
    }
    auto [ec] = co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(http::WebSocketReadError::failed);
  }
}

asio::awaitable<bool> ScriptedSocket::send_text(std::string data) {
  std::lock_guard lock(mutex_);
  if (close_code_) co_return false;
  sent_.push_back(std::move(data));
  sent_cv_.notify_all();
  co_return true;
}

asio::awaitable<void> ScriptedSocket::close(uint16_t code, std::string) {
  std::lock_guard lock(mutex_);
  if (!close_code_) close_code_ = code;
  closed_ = true;
  wake_.try_send(boost::system::error_code{});
  co_return;
}

SessionHarness::SessionHarness() {
  services->run_turn = turn.runner();
  services->build_system_prompt = [](server::AppState&,
                                     const RequestContext&) -> asio::awaitable<std::string> {
    co_return "You are the test assistant.";
  };
  services->idle_wait = [this](std::chrono::seconds) -> asio::awaitable<void> {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    timer->expires_after(std::chrono::hours(24));
    {
      std::lock_guard lock(idle_mutex);
      ++idle_waits;
      idle_timers.push_back(timer);
    }
    idle_cv.notify_all();
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    {
      // Woken by the test's fire, or cancelled because another source won the wait.
      std::lock_guard lock(idle_mutex);
      std::erase(idle_timers, timer);
      if (fire_requested) {
        fire_requested = false;
        ++idle_fired;
        waits_at_last_fire = idle_waits;
      }
    }
    idle_cv.notify_all();
  };
  services->access_token_still_valid = access_token_still_valid;
  services->save_session_kv_slot = [this](server::AppState&, int64_t cid) { saved_kv_slots.push_back(cid); };
  services->clock = &clock;
  services->env = &env;
}

SessionHarness::~SessionHarness() {
  turn.release();
  if (finished.valid() && finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    socket->hang_up();
    finished.wait_for(kWaitLimit);
  }
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

void SessionHarness::start(ChatSocketParams params) {
  finished = asio::co_spawn(io, run_chat_socket_session(socket, *state, std::move(params), services),
                            asio::use_future);
  threads.emplace_back([this] { io.run(); });
}

bool SessionHarness::fire_idle_timer() {
  std::unique_lock lock(idle_mutex);
  const int fired_before = idle_fired;
  // The timer of the pending wait ends early; the session's one thread runs the cancel only
  // while the wait is suspended.
  if (!idle_cv.wait_for(lock, kWaitLimit, [&] { return !idle_timers.empty(); })) return false;
  fire_requested = true;
  for (auto& timer : idle_timers) asio::post(io, [timer] { timer->cancel(); });
  if (!idle_cv.wait_for(lock, kWaitLimit, [&] { return idle_fired > fired_before; })) return false;
  return idle_cv.wait_for(lock, kWaitLimit, [&] { return idle_waits > waits_at_last_fire; });
}

std::vector<nlohmann::json> SessionHarness::events_until_voice_ended() {
  socket->push_json({{"type", "voice_end"}});
  std::vector<nlohmann::json> events;
  while (auto event = socket->next_sent()) {
    if (event->is_object() && event->value("type", "") == "voice_ended") return events;
    events.push_back(*event);
  }
  ADD_FAILURE() << "the session did not answer voice_end";
  return events;
}

}  // namespace sivo::chat::testing

// The application event channel: a bounded broadcast of JSON events. Every receiver sees every
// event sent after it subscribed; the channel keeps the newest 64 events, so a receiver that falls
// further behind is told how many it missed and goes on with the oldest one still kept. The
// channel closes when its last sender is gone. A receiver that serves an app window (a page's chat
// socket) names the window's account, so a sender can tell how many windows an account has open.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace sivo::server {

inline constexpr size_t kAppEventCapacity = 64;

namespace detail {
struct AppEventCore;
}

struct AppEventReceived {
  enum class Status { event, lagged, closed, empty };
  Status status = Status::empty;
  nlohmann::json event;  // for Status::event
  uint64_t skipped = 0;  // for Status::lagged: events this receiver missed
};

class AppEventReceiver {
 public:
  AppEventReceiver(AppEventReceiver&&) noexcept;
  AppEventReceiver& operator=(AppEventReceiver&&) noexcept;
  AppEventReceiver(const AppEventReceiver&) = delete;
  AppEventReceiver& operator=(const AppEventReceiver&) = delete;
  ~AppEventReceiver();

  // The next event, a lag notice, closed, or empty when nothing is waiting.
  AppEventReceived try_recv();
  // Waits for the next event, a lag notice or the close; never answers empty.
  boost::asio::awaitable<AppEventReceived> recv();

 private:
  friend class AppEventSender;
  explicit AppEventReceiver(std::shared_ptr<detail::AppEventCore> core, uint64_t next,
                            std::optional<int64_t> window_account);
  void release();
  std::shared_ptr<detail::AppEventCore> core_;
  uint64_t next_ = 0;  // sequence number of the next event to read
  std::optional<int64_t> window_account_;  // the account of the app window it serves; none: the server's own
};

class AppEventSender {
 public:
  // A new channel holding the newest `capacity` events.
  static AppEventSender create(size_t capacity = kAppEventCapacity);

  AppEventSender(const AppEventSender& other);
  AppEventSender& operator=(const AppEventSender& other);
  AppEventSender(AppEventSender&& other) noexcept;
  AppEventSender& operator=(AppEventSender&& other) noexcept;
  ~AppEventSender();

  // Broadcasts an event; returns the number of receivers that will see it. With no receiver the
  // event is dropped and 0 is returned.
  size_t send(nlohmann::json event) const;
  // A receiver of the server's own (none) or of an app window of that account.
  AppEventReceiver subscribe(std::optional<int64_t> window_account = std::nullopt) const;
  // Closes the channel for every holder at once (the node's shutdown): receivers read what is
  // left, then the close; later sends reach nobody.
  void close() const;
  size_t receiver_count() const;
  // How many receivers serve app windows of the account.
  size_t window_count(int64_t account) const;

 private:
  explicit AppEventSender(std::shared_ptr<detail::AppEventCore> core);
  void release();
  std::shared_ptr<detail::AppEventCore> core_;
};

}  // namespace sivo::server

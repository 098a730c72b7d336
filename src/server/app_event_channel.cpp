#include "server/app_event_channel.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace sivo::server {
namespace asio = boost::asio;

// A receiver waiting in recv() owns one of these; a send or the close posts one token into it.
// Its buffer of one means a wake-up sent between the receiver's check and its wait is kept.
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace detail {

struct AppEventCore {
  explicit AppEventCore(size_t cap) : capacity(cap) {}

  std::mutex mutex;
  const size_t capacity;
  std::deque<nlohmann::json> events;  // events[i] has sequence number first_seq + i
  uint64_t first_seq = 0;
  size_t senders = 0;
  size_t receivers = 0;
  std::map<int64_t, size_t> windows;  // receivers serving app windows, per account
  bool closed = false;
  // Weak: the waiting coroutine owns its wake-up, so one whose frame was destroyed (its runtime
  // shut down) is never touched again.
  std::vector<std::weak_ptr<Wakeup>> waiting;

  // Called with `mutex` held; wakes every waiting receiver.
  void wake_all() {
    for (auto& w : waiting)
      if (auto wakeup = w.lock()) wakeup->try_send(boost::system::error_code{});
    waiting.clear();
  }
  uint64_t end_seq() const { return first_seq + events.size(); }
};

}  // namespace detail

// --- Sender ------------------------------------------------------------------------------------

AppEventSender::AppEventSender(std::shared_ptr<detail::AppEventCore> core) : core_(std::move(core)) {
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

AppEventSender AppEventSender::create(size_t capacity) {
  return AppEventSender(std::make_shared<detail::AppEventCore>(capacity == 0 ? 1 : capacity));
}

AppEventSender::AppEventSender(const AppEventSender& other) : AppEventSender(other.core_) {}

AppEventSender& AppEventSender::operator=(const AppEventSender& other) {
  if (this != &other) {
    AppEventSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

AppEventSender::AppEventSender(AppEventSender&& other) noexcept : core_(std::move(other.core_)) {}

AppEventSender& AppEventSender::operator=(AppEventSender&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

AppEventSender::~AppEventSender() { release(); }

void AppEventSender::release() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    if (--core_->senders == 0) {
      core_->closed = true;
      core_->wake_all();
    }
  }
  core_.reset();
}

void AppEventSender::close() const {
  std::lock_guard lock(core_->mutex);
  core_->closed = true;
  core_->wake_all();
}

size_t AppEventSender::send(nlohmann::json event) const {
  std::lock_guard lock(core_->mutex);
  if (core_->receivers == 0 || core_->closed) return 0;
  core_->events.push_back(std::move(event));
  if (core_->events.size() > core_->capacity) {
    core_->events.pop_front();
    ++core_->first_seq;
  }
  core_->wake_all();
  return core_->receivers;
}

AppEventReceiver AppEventSender::subscribe(std::optional<int64_t> window_account) const {
  uint64_t next;
  {
    std::lock_guard lock(core_->mutex);
    next = core_->end_seq();
  }
  return AppEventReceiver(core_, next, window_account);
}

size_t AppEventSender::window_count(int64_t account) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->windows.find(account);
  return it == core_->windows.end() ? 0 : it->second;
}

size_t AppEventSender::receiver_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->receivers;
}

// --- Receiver ----------------------------------------------------------------------------------

AppEventReceiver::AppEventReceiver(std::shared_ptr<detail::AppEventCore> core, uint64_t next,
                                   std::optional<int64_t> window_account)
    : core_(std::move(core)), next_(next), window_account_(window_account) {
  std::lock_guard lock(core_->mutex);
  ++core_->receivers;
  if (window_account_) ++core_->windows[*window_account_];
}

AppEventReceiver::AppEventReceiver(AppEventReceiver&& other) noexcept
    : core_(std::move(other.core_)), next_(other.next_), window_account_(other.window_account_) {}

AppEventReceiver& AppEventReceiver::operator=(AppEventReceiver&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    next_ = other.next_;
    window_account_ = other.window_account_;
  }
  return *this;
}

AppEventReceiver::~AppEventReceiver() { release(); }

void AppEventReceiver::release() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  --core_->receivers;
  if (window_account_) {
    const auto it = core_->windows.find(*window_account_);
    if (it != core_->windows.end() && --it->second == 0) core_->windows.erase(it);
  }
  core_.reset();
}

AppEventReceived AppEventReceiver::try_recv() {
  std::lock_guard lock(core_->mutex);
  AppEventReceived out;
  if (next_ < core_->first_seq) {
    out.status = AppEventReceived::Status::lagged;
    out.skipped = core_->first_seq - next_;
    next_ = core_->first_seq;
    return out;
  }
  if (next_ < core_->end_seq()) {
    out.status = AppEventReceived::Status::event;
    out.event = core_->events[next_ - core_->first_seq];
    ++next_;
    return out;
  }
  out.status = core_->closed ? AppEventReceived::Status::closed : AppEventReceived::Status::empty;
  return out;
}

asio::awaitable<AppEventReceived> AppEventReceiver::recv() {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    std::shared_ptr<Wakeup> wakeup;
    {
      // Check and register under one lock, so an event sent after the check finds the wake-up.
      std::lock_guard lock(core_->mutex);
      const bool ready = next_ < core_->end_seq() || core_->closed;
      if (!ready) {
        wakeup = std::make_shared<Wakeup>(executor, 1);
        core_->waiting.push_back(wakeup);
      }
    }
    if (!wakeup) co_return try_recv();
    co_await wakeup->async_receive(asio::use_awaitable);
  }
}

}  // namespace sivo::server

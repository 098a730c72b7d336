#include "chat/local/local_fetch.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "core/pause_for.h"
#include "lanes/slot_lease.h"

namespace sivo::chat {

namespace asio = boost::asio;

std::string loopback_url(uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) { co_await pause_for(delay); }

HttpRequest json_post(std::string url, std::string body, std::chrono::seconds timeout) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.total_timeout = timeout;
  return request;
}

}  // namespace sivo::chat

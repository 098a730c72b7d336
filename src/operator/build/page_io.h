// The small shared steps of the page builds: text searches, the page read and written whole, a progress line
// to the panel, the run's cancel, and a list joined for a message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "operator/build/web_repair.h"

namespace sivo::operator_::build::page_io {

inline bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}
inline bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (contains(hay, n)) return true;
  return false;
}

inline std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool write_text(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out.flush());
}

inline void thinking(WebRepairPorts& ports, std::string label) {
  if (ports.emit) ports.emit(nlohmann::json{{"type", "op_thinking"}, {"label", std::move(label)}});
}

inline bool cancelled(const WebRepairPorts& ports) { return ports.cancel && ports.cancel->is_cancelled(); }

inline std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : std::string(sep)) + i;
  return out;
}

// The result of `start()` when it comes within `limit`; none when the limit ends first. The work
// is not interrupted (a model call or a lane start cannot be): it runs on detached and its late
// result is dropped.
template <class T>
boost::asio::awaitable<std::optional<T>> finish_within(std::function<boost::asio::awaitable<T>()> start,
                                                       std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<T>)>;
  const auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 1);
  asio::co_spawn(
      executor,
      [channel, start = std::move(start)]() -> asio::awaitable<void> {
        auto working = start();
        auto done = std::make_shared<T>(co_await std::move(working));
        (void)channel->try_send(boost::system::error_code{}, std::move(done));
      },
      asio::detached);
  asio::steady_timer timer(executor, limit);
  std::variant<std::shared_ptr<T>, std::monostate> raced =
      co_await (channel->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  if (raced.index() != 0 || !std::get<0>(raced)) co_return std::nullopt;
  co_return std::move(*std::get<0>(raced));
}

}  // namespace sivo::operator_::build::page_io

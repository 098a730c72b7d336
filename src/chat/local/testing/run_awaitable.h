// Test helper of this folder: runs one awaitable to its end on a private io_context, and a pause
// that records the delays it was asked for instead of waiting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace sivo::chat::testing {

template <class T>
T run_awaitable(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

struct RecordedPauses {
  std::shared_ptr<std::vector<std::chrono::milliseconds>> delays =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  auto pause() const {
    return [d = delays](std::chrono::milliseconds delay) -> boost::asio::awaitable<void> {
      d->push_back(delay);
      co_return;
    };
  }
};

}  // namespace sivo::chat::testing

// Test helper of this folder: a pause that records the delays it was asked for instead of waiting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace sivo::chat::testing {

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

// Small records one node's chat keeps between its reads, in its chat state: the note of operator
// runs that ended with an error. Two states in one process keep apart records.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/text.h"

namespace sivo::chat {

inline constexpr std::chrono::seconds kOperatorFailureWindow{600};
inline constexpr size_t kOperatorFailureTextChars = 140;

struct OperatorFailureNote {
  uint32_t failures = 0;  // within the window
  std::string last;
  std::chrono::steady_clock::time_point window_start{};
};

// How many operator runs ended with an error within the window (600 seconds from the first of
// them) and the last one's words, cut to 140 characters.
class OperatorFailureNotes {
 public:
  void note(std::string_view text, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (note_.failures == 0 || now - note_.window_start >= kOperatorFailureWindow) {
      note_.failures = 0;
      note_.window_start = now;
    }
    ++note_.failures;
    note_.last = text::utf8_prefix_chars(text, kOperatorFailureTextChars);
  }
  OperatorFailureNote current() const {
    std::lock_guard lock(mutex_);
    return note_;
  }

 private:
  mutable std::mutex mutex_;
  OperatorFailureNote note_;
};

}  // namespace sivo::chat

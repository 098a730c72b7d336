// The process-wide note of operator runs that ended with an error: how many did within the last
// window (600 seconds from the first of them) and the last one's words, cut to 140 characters.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace sivo::chat {

inline constexpr std::chrono::seconds kOperatorFailureWindow{600};
inline constexpr size_t kOperatorFailureTextChars = 140;

struct OperatorFailureNote {
  uint32_t failures = 0;  // within the window
  std::string last;
  std::chrono::steady_clock::time_point window_start{};
};

void note_operator_failure(std::string_view text, std::chrono::steady_clock::time_point now);
OperatorFailureNote operator_failure_note();

}  // namespace sivo::chat

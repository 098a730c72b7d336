// Small records one node's chat keeps between its reads, in its chat state: the desktop-route
// verdicts by request key (two capped maps) and the note of operator runs that ended with an
// error. Two states in one process keep apart records.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/text.h"

namespace sivo::chat {

// Each desktop-route cache is emptied before a store once it holds this many entries.
inline constexpr size_t kDesktopRouteCacheLimit = 65;

// A mutex-guarded map of yes/no verdicts that empties itself before a store once it is full.
class VerdictCache {
 public:
  void store(const std::string& key, bool value) {
    std::lock_guard held(mutex_);
    if (map_.size() >= kDesktopRouteCacheLimit) map_.clear();
    map_[key] = value;
  }
  std::optional<bool> find(const std::string& key) const {
    std::lock_guard held(mutex_);
    const auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, bool> map_;
};

// The desktop-route read's verdicts: whether the request drives the computer, and whether the
// person wants to be told something ("answer") rather than have something changed.
struct DesktopRouteCaches {
  VerdictCache drive;
  VerdictCache told;
};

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

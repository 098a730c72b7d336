// CapabilityCache: the last capability section of the chat prompt and when it was measured, kept in
// the node's chat caches so that the probes behind it run at most once every 44 seconds per node.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace sivo::chat {

// (Unix seconds, section); time 0 is empty. A section stored at t is reused while now - t <= 44
// (a clock that went back counts as 0 seconds).
class CapabilityCache {
 public:
  static constexpr int64_t kFreshSecs = 44;
  // Outer nothing: stale or empty; inner nothing: the section was absent when stored.
  std::optional<std::optional<std::string>> lookup(int64_t now_secs) const;
  void store(int64_t now_secs, std::optional<std::string> section);

 private:
  mutable std::mutex mutex_;
  int64_t time_ = 0;
  std::optional<std::string> section_;
};

}  // namespace sivo::chat

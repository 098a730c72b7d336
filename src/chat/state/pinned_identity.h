// The pinned identity text of a node's chat system prompt: computed on first use, then kept, so
// the head of every prompt stays the same and the engine's cached prefix holds.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace sivo::chat {

// Computed by `compute` on first use, then kept (the line "[Chat] identity injection pinned for
// this process: {} chars" is printed once).
class PinnedIdentity {
 public:
  std::string get(const std::function<std::string()>& compute);

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
};

}  // namespace sivo::chat

// The last stable prefix hash that a node's non-streamed completions saw: one optional text behind
// a readers-writer lock, so a completion can tell whether the stable head of its prompt
// (system text and pinned context) is the one the engine cached last time.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>

namespace sivo::chat {

class StablePrefixHash {
 public:
  // An absent hash gives false and leaves the stored one alone. Otherwise, in one step under the
  // write lock: whether a hash was stored and equals the new one; the new one is stored either way.
  bool note(const std::optional<std::string>& hash);
  std::optional<std::string> last() const;
  void reset();

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> last_;
};

}  // namespace sivo::chat

// A cache kept apart per account: values under a text key, at most `per_account` keys for each
// account, the least recently stored leaving first. One account never reads another's entries,
// whatever key it asks for. Safe to share between threads; the application state owns each one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace sivo {

template <class Value>
class PerAccountCache {
 public:
  explicit PerAccountCache(size_t per_account) : per_account_(std::max<size_t>(1, per_account)) {}

  // Stores the value under the key, as the account's newest entry.
  void put(int64_t account_id, const std::string& key, Value value) {
    update(account_id, key, [&value](Value& held) { held = std::move(value); });
  }

  // Changes the account's entry under the key in place (a default value when it has none), which
  // makes it the account's newest.
  void update(int64_t account_id, const std::string& key, const std::function<void(Value&)>& change) {
    std::lock_guard lock(mutex_);
    Shelf& shelf = shelves_[account_id];
    auto found = shelf.values.find(key);
    if (found == shelf.values.end()) {
      found = shelf.values.emplace(key, Value{}).first;
    } else {
      std::erase(shelf.order, key);
    }
    change(found->second);
    shelf.order.push_back(key);
    while (shelf.values.size() > per_account_) {
      shelf.values.erase(shelf.order.front());
      shelf.order.pop_front();
    }
  }

  // A copy of the account's entry under the key.
  std::optional<Value> get(int64_t account_id, const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto shelf = shelves_.find(account_id);
    if (shelf == shelves_.end()) return std::nullopt;
    const auto found = shelf->second.values.find(key);
    if (found == shelf->second.values.end()) return std::nullopt;
    return found->second;
  }

  size_t size(int64_t account_id) const {
    std::lock_guard lock(mutex_);
    const auto shelf = shelves_.find(account_id);
    return shelf == shelves_.end() ? 0 : shelf->second.values.size();
  }
  size_t per_account() const { return per_account_; }

 private:
  struct Shelf {
    std::map<std::string, Value> values;
    std::deque<std::string> order;  // oldest first
  };
  const size_t per_account_;
  mutable std::mutex mutex_;
  std::map<int64_t, Shelf> shelves_;
};

}  // namespace sivo

// A small ordered map behind its own mutex, for tables that threads read and write one entry at a
// time (a value per lane port, per slot). Every call takes the lock for that call only.
#pragma once

#include <map>
#include <mutex>
#include <optional>

namespace sivo {

template <class Key, class Value>
class LockedMap {
 public:
  // The stored value; none when the key was never stored or was removed.
  std::optional<Value> lookup(const Key& key) const {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  // The later store of one key wins.
  void store(const Key& key, Value value) {
    std::lock_guard lock(mutex_);
    map_[key] = std::move(value);
  }
  void remove(const Key& key) {
    std::lock_guard lock(mutex_);
    map_.erase(key);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    map_.clear();
  }
  // A copy of every entry, taken under the lock.
  std::map<Key, Value> snapshot() const {
    std::lock_guard lock(mutex_);
    return map_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<Key, Value> map_;
};

}  // namespace sivo

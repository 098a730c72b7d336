// One mutex per key, made on first use and dropped when nobody holds or waits for it: for
// read-change-write of records that are stored whole under one key (a JSON document per account
// and settings key), so concurrent changes of one record follow each other and changes of
// different records do not wait for each other. Blocking: hold a guard on a blocking thread only.
// With `std::recursive_mutex` a thread that holds a key's guard may take it again (a writer that
// calls another writer of the same record).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace sivo {

template <class Key, class Mutex = std::mutex>
class KeyedLocks {
 public:
  // Holds the key's mutex until destroyed.
  class Guard {
   public:
    explicit Guard(std::shared_ptr<Mutex> mutex) : mutex_(std::move(mutex)), lock_(*mutex_) {}

   private:
    std::shared_ptr<Mutex> mutex_;  // declared first: outlives the lock on it
    std::unique_lock<Mutex> lock_;
  };

  [[nodiscard]] Guard lock(const Key& key) {
    std::shared_ptr<Mutex> mutex;
    {
      std::lock_guard table_lock(table_mutex_);
      auto& slot = table_[key];
      mutex = slot.lock();
      if (!mutex) {
        mutex = std::make_shared<Mutex>();
        slot = mutex;
      }
      prune(table_lock);
    }
    return Guard(std::move(mutex));
  }

  // Keys with a live mutex (held, waited for, or not yet pruned).
  size_t size() const {
    std::lock_guard table_lock(table_mutex_);
    return table_.size();
  }

 private:
  // Drops the entries nobody uses once the table has doubled since the last sweep.
  void prune(const std::lock_guard<std::mutex>& /*held*/) {
    if (table_.size() < 2 * swept_size_ + 16) return;
    std::erase_if(table_, [](const auto& entry) { return entry.second.expired(); });
    swept_size_ = table_.size();
  }

  mutable std::mutex table_mutex_;
  std::map<Key, std::weak_ptr<Mutex>> table_;
  size_t swept_size_ = 0;
};

}  // namespace sivo

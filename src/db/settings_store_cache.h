// Settings store cache: the few setting rows that hot routes read on every request (the health
// report reads the chat and operator model choice), kept in memory so those requests skip the
// database. Only the keys listed in the cache are kept. A write through the settings store drops
// the whole cache after it commits, and a read that overlapped a write does not store what it
// read, so the next read after a write always sees the written value.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::db {

class SettingsCache {
 public:
  // True for the keys this cache keeps.
  static bool keeps(std::string_view key);

  // The cached row: the outer optional is empty when nothing is cached, the inner one when the
  // row is known to hold no text.
  std::optional<std::optional<std::string>> find(int64_t owner_id, std::string_view key) const;

  // Taken before reading the database; see keep().
  uint64_t generation() const;
  // Stores a value read from the database, unless a write ended after `generation_before_read`
  // was taken (the value may then be the one from before the write).
  void keep(int64_t owner_id, std::string_view key, std::optional<std::string> value,
            uint64_t generation_before_read);
  // Drops every entry; called once a write of a kept key has committed.
  void forget_all();
  // Names what the cache holds: it changes whenever the entries are dropped, and no two caches
  // of the process ever share one, so a reader may keep a copy of what it found under a stamp and
  // use it for as long as the stamp stays, without taking the lock. An entry kept later under the
  // same stamp is read from the same rows, so it never differs from a copy taken before it.
  uint64_t stamp() const { return stamp_.load(std::memory_order_acquire); }

 private:
  struct Entry {
    int64_t owner_id;
    std::string key;
    std::optional<std::string> value;
  };

  static uint64_t next_stamp();

  mutable std::mutex mutex_;
  uint64_t generation_ = 0;                    // guarded by mutex_
  std::atomic<uint64_t> stamp_{next_stamp()};  // changed under mutex_
  std::vector<Entry> entries_;                 // guarded by mutex_; a handful, so a scan is quickest
};

}  // namespace sivo::db

// Account records kept whole as one JSON document under one settings key (profiles, invites,
// organisations, connections): each change reads the document, changes it and writes it back while
// holding the lock of its (owner, key), so two concurrent changes never lose one another.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/keyed_locks.h"
#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

// The locks of the (owner, key) documents, and the few documents last written through them kept
// parsed beside their stored text: a change that finds the row holding exactly that text takes the
// parsed document instead of parsing the text again (a list of 1,000 organisations takes longer to
// parse than to change, write and commit). Whatever else writes the row, the text comparison sees it.
class SettingsKeyLocks : public KeyedLocks<std::pair<int64_t, std::string>> {
 public:
  using Key = std::pair<int64_t, std::string>;
  // How many written documents are kept, and how much stored text they may add up to (a parsed
  // document takes several times its text's size in memory); a larger document is not kept.
  static constexpr size_t kKeptDocuments = 8;
  static constexpr size_t kKeptTextBytes = 2 << 20;

  struct Written {
    std::string text;
    nlohmann::json document;  // what parsing `text` gives
  };
  // Takes the kept document of `key` out when its text is `stored`; a kept one of another text is
  // dropped. Call while holding the key's lock.
  std::optional<nlohmann::json> take_written(const Key& key, std::string_view stored);
  // Keeps what was just written under `key` (the oldest kept documents go when there are too many
  // or their texts are too long together). Call while holding the key's lock.
  void keep_written(const Key& key, Written written);
  size_t kept_documents() const;

 private:
  mutable std::mutex written_mutex_;
  std::list<std::pair<Key, Written>> written_;  // newest first
  size_t written_bytes_ = 0;                    // the kept texts' sizes added up
};

// The document stored under exactly (owner_id, key); null when missing or not JSON.
nlohmann::json read_setting_document(Database& db, int64_t owner_id, std::string_view key);

// Under the lock of (owner_id, key): reads the document (null when missing or not JSON), lets
// `change` edit it, and writes it back as compact JSON unless `change` fails (its error is
// returned and nothing is written). The error of the write is SQLite's message.
Status update_setting_document(Database& db, SettingsKeyLocks& locks, int64_t owner_id, std::string_view key,
                               const std::function<Status(nlohmann::json&)>& change);

// Brings a document into the form that parsing its compact JSON text gives: non-negative signed
// integers become unsigned ones. False when no parse can give it back as it is (a number that is not
// finite, a text or member name that is not UTF-8, nesting deeper than the parser takes, binary or
// discarded values).
bool match_parsed_form(nlohmann::json& document);

}  // namespace sivo::db

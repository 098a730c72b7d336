// One ingestion into the knowledge base (`ingest_kb_text`): the document record, the raw copy, the
// source, entity and concept pages, the rebuilt index and up to three facts saved to memory. The
// same text from the same source is a duplicate and changes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db/database.h"
#include "db/settings_document.h"

namespace sivo::api::knowledge {

// Saves one fact for an account as an unpinned memory of type "facts"; the row id, or nothing when
// the store refused it.
using SaveMemoryFact = std::function<std::optional<int64_t>(int64_t account_id, const std::string& key,
                                                            const std::string& value)>;

struct IngestTarget {
  db::Database& database;
  db::SettingsKeyLocks& locks;
  int64_t account_id;
  std::filesystem::path brain;  // the account's wiki folder
  const SaveMemoryFact& save_fact;
};

// The hash naming a text's raw copy: the first 8 bytes of SHA-256(source "\n" text), in hex.
std::string kb_document_hash(std::string_view source, std::string_view text);

// Up to three facts from the key sentences (24 to 260 bytes, case-insensitively distinct).
std::vector<std::string> select_fact_sentences(std::string_view text);

// `input` is {"text", "source"?, "title"?}; the answer of the ingestion routes ({"status": "too_large"}
// when the document list would grow past its caps; nothing is then written). Blocking (files,
// SQLite); the caller holds the account's wiki lock.
nlohmann::json ingest_kb_text(const IngestTarget& target, const nlohmann::json& input);

}  // namespace sivo::api::knowledge

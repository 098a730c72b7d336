// What the knowledge route family uses of its node: the database and the settings locks, the
// brain folder (resolved on every use), the outbound fetcher for outside addresses, the memory
// store's fact save and ranked search, and the blocking pool.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>

#include "api/knowledge/kb_ingest.h"
#include "api/knowledge/kb_query.h"
#include "core/public_fetch.h"
#include "db/database.h"
#include "db/settings_document.h"
#include "http/blocking_pool.h"

namespace sivo::api::knowledge {

using FetchOutsideUrl = std::function<boost::asio::awaitable<PublicFetchOutcome>(PublicFetchRequest)>;
// The memory store's ranked search for an account.
using SearchAccountMemory = std::function<nlohmann::json(int64_t account_id, const std::string& text)>;

struct KnowledgeDeps {
  db::Database* database;
  db::SettingsKeyLocks* locks;
  std::function<std::filesystem::path()> brain_dir;
  FetchOutsideUrl fetch_url;
  SaveMemoryFact save_fact;           // empty: no memory store on this node; ingestion keeps no facts
  SearchAccountMemory search_memory;  // empty: related facts are none
  const std::atomic<http::BlockingPool*>* blocking_pool;
};

}  // namespace sivo::api::knowledge

#include "chat/state/conversation_compaction.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "chat/state/chat_state.h"
#include "core/json.h"
#include "core/log.h"
#include "db/stores/conversation_compactions.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::chat {

boost::asio::awaitable<ContextCheckpoint> load_conversation_compaction(server::AppState& state,
                                                                       int64_t conversation_id) {
  ContextCheckpointMap& held = chat_state(state).caches.context_checkpoints;
  if (auto record = held.take_held(conversation_id)) co_return std::move(*record);
  std::shared_ptr<db::Database> database = state.database;
  if (!database || conversation_id < 1) co_return ContextCheckpoint{};
  // The work and its awaitable are named before the co_await: g++ 12 may destroy a temporary of a
  // co_await expression twice.
  std::function<Result<std::optional<std::string>>()> read = [database, conversation_id] {
    return db::read_conversation_compaction(*database, conversation_id);
  };
  boost::asio::awaitable<Result<std::optional<std::string>>> reading =
      server::run_blocking_work(state, std::move(read));
  Result<std::optional<std::string>> stored = co_await std::move(reading);
  if (!stored) {
    log::err(fmt::format("[HistoryCap] cid={} could not read the stored compaction record ({})",
                         conversation_id, stored.error().message));
    co_return ContextCheckpoint{};
  }
  if (!*stored) co_return ContextCheckpoint{};
  auto parsed = parse_json(**stored);
  std::optional<ContextCheckpoint> record;
  if (parsed) record = context::compaction_record_from_json(*parsed);
  if (!record) {
    log::err(fmt::format("[HistoryCap] cid={} the stored compaction record is not one; starting afresh",
                         conversation_id));
    co_return ContextCheckpoint{};
  }
  co_return std::move(*record);
}

boost::asio::awaitable<void> save_conversation_compaction(server::AppState& state, int64_t conversation_id,
                                                          ContextCheckpoint record) {
  std::optional<std::string> text;
  if (!context::compaction_record_empty(record))
    text = context::compaction_record_json(record).dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace);
  chat_state(state).caches.context_checkpoints.put(conversation_id, std::move(record));
  std::shared_ptr<db::Database> database = state.database;
  if (!text || !database || conversation_id < 1) co_return;
  std::function<Status()> write = [database, conversation_id, record_text = std::move(*text)] {
    return db::write_conversation_compaction(*database, conversation_id, record_text);
  };
  boost::asio::awaitable<Status> writing = server::run_blocking_work(state, std::move(write));
  const Status written = co_await std::move(writing);
  if (!written)
    log::err(fmt::format("[HistoryCap] cid={} could not store the compaction record ({})", conversation_id,
                         written.error().message));
}

}  // namespace sivo::chat

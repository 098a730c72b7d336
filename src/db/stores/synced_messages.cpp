#include "db/stores/synced_messages.h"

#include <charconv>

#include "db/statement.h"

namespace sivo::db {

std::string synced_message_ref(std::string_view device, int64_t message_id) {
  return std::string(device) + ":" + std::to_string(message_id);
}

std::optional<int64_t> find_synced_message(Database& db, int64_t conversation_id, std::string_view ref,
                                           std::string_view own_device_id) {
  const size_t colon = ref.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto writer = db.lock_database_connection();
  if (ref.substr(0, colon) == own_device_id) {
    const std::string_view digits = ref.substr(colon + 1);
    int64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size() || id < 1) return std::nullopt;
    auto own =
        Statement::prepare_cached(writer, "SELECT id FROM messages WHERE id = ?1 AND conversation_id = ?2");
    if (!own) return std::nullopt;
    own->bind(1, id).bind(2, conversation_id);
    auto row = own->step();
    if (!row || !*row) return std::nullopt;
    return own->column_int64(0);
  }
  auto copy = Statement::prepare_cached(
      writer, "SELECT id FROM messages WHERE conversation_id = ?1 AND sync_ref = ?2 ORDER BY id LIMIT 1");
  if (!copy) return std::nullopt;
  copy->bind(1, conversation_id).bind(2, ref);
  auto row = copy->step();
  if (!row || !*row) return std::nullopt;
  return copy->column_int64(0);
}

Status mark_synced_message(Database& db, int64_t message_id, std::string_view ref) {
  auto writer = db.lock_database_connection();
  auto mark = Statement::prepare_cached(
      writer, "UPDATE messages SET sync_ref = ?1 WHERE id = ?2 AND sync_ref IS NULL");
  if (!mark) return std::unexpected(mark.error());
  mark->bind(1, ref).bind(2, message_id);
  if (auto ran = mark->run(); !ran) return std::unexpected(ran.error());
  return {};
}

}  // namespace sivo::db

#include "db/memory/memory_forget.h"

#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/text.h"
#include "db/memory/memory_model.h"
#include "db/statement.h"

namespace sivo::db {
namespace {

constexpr std::string_view kDeviceOnlyPrefixes[] = {"rating_", "autonomy_project_", "autonomy_episode_"};

struct ForgetRow {
  int64_t id = 0;
  std::string agent, key, value, type;
};

std::vector<ForgetRow> rows_to_forget(ConnectionGuard& writer, int64_t account, const MemorySelector& which) {
  std::vector<ForgetRow> rows;
  auto collect = [&](Statement& read) {
    while (true) {
      auto row = read.step();
      if (!row || !*row) break;
      rows.push_back({read.column_int64(0), read.column_text(1), read.column_text(2), read.column_text(3),
                      read.column_is_null(4) ? std::string("facts") : read.column_text(4)});
    }
  };
  if (!which.key.empty()) {
    if (auto read = Statement::prepare(
            writer.get(),
            "SELECT id, agent_id, key, value, type FROM memory WHERE user_id = ?1 AND key = ?2")) {
      read->bind(1, account).bind(2, std::string_view(which.key));
      collect(*read);
    }
    if (!rows.empty() || which.value.empty()) return rows;
  }
  if (which.value.empty()) return rows;
  if (auto read = Statement::prepare(
          writer.get(),
          "SELECT id, agent_id, key, value, type FROM memory WHERE user_id = ?1 AND value = ?2")) {
    read->bind(1, account).bind(2, std::string_view(which.value));
    collect(*read);
  }
  if (!which.type.empty()) {
    const std::string area = normalize_memory_type(which.type);
    std::erase_if(rows, [&](const ForgetRow& r) { return r.type != area; });
  }
  return rows;
}

bool device_only_key(std::string_view key) {
  return std::any_of(std::begin(kDeviceOnlyPrefixes), std::end(kDeviceOnlyPrefixes),
                     [&](std::string_view p) { return key.starts_with(p); });
}

}  // namespace

std::string hash_trimmed_text_sha256(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(trimmed.data(), trimmed.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

Result<int64_t> pin_memory_entries(const MemoryAccess& m, const MemorySelector& which, bool pinned) {
  const int64_t account = m.current_account();
  auto writer = m.db.lock_database_connection();
  int64_t changed = 0;
  if (!which.key.empty()) {
    auto update = Statement::prepare(
        writer.get(),
        "UPDATE memory SET pinned = ?1, updated_at = datetime('now') WHERE user_id = ?2 AND key = ?3");
    if (!update) return fail(update.error().message);
    update->bind(1, pinned ? 1 : 0).bind(2, account).bind(3, std::string_view(which.key));
    if (auto status = update->run(); !status) return fail(status.error().message);
    changed = update->changes();
    if (changed > 0 || which.value.empty()) return changed;
  }
  if (which.value.empty()) return changed;
  const std::optional<std::string> area =
      which.type.empty() ? std::nullopt : std::optional<std::string>(normalize_memory_type(which.type));
  std::vector<int64_t> ids;
  {
    auto read =
        Statement::prepare(writer.get(), "SELECT id, type FROM memory WHERE user_id = ?1 AND value = ?2");
    if (!read) return fail(read.error().message);
    read->bind(1, account).bind(2, std::string_view(which.value));
    while (true) {
      auto row = read->step();
      if (!row) return fail(row.error().message);
      if (!*row) break;
      if (!area || normalize_memory_type(read->column_text(1)) == *area) ids.push_back(read->column_int64(0));
    }
  }
  for (int64_t id : ids) {
    auto update = Statement::prepare(
        writer.get(),
        "UPDATE memory SET pinned = ?1, updated_at = datetime('now') WHERE id = ?2 AND user_id = ?3");
    if (!update) return fail(update.error().message);
    update->bind(1, pinned ? 1 : 0).bind(2, id).bind(3, account);
    if (auto status = update->run(); !status) return fail(status.error().message);
    changed += update->changes();
  }
  return changed;
}

Result<ForgetOutcome> forget_memory_entries(const MemoryAccess& m, const MemorySelector& which,
                                            std::string_view device_id, const Clock& clock) {
  ForgetOutcome outcome;
  if (which.key.empty() && which.value.empty()) return outcome;
  const int64_t account = m.current_account();
  auto writer = m.db.lock_database_connection();
  // One transaction: the rows, their tombstones and the journal rows land together or not at all,
  // and the clock value is read where no other write can slip in between.
  if (auto begun = exec_batch(writer.get(), "BEGIN IMMEDIATE;"); !begun) return fail(begun.error().message);
  auto rollback = [&](std::string message) -> Result<ForgetOutcome> {
    exec_guarded(writer.get(), "ROLLBACK;");
    return fail(std::move(message));
  };
  int64_t hlc = std::max<int64_t>(0, unix_millis(clock.system_now()));
  if (auto read = Statement::prepare(writer.get(),
                                     "SELECT COALESCE(MAX(hlc), 0) + 1, datetime('now') FROM sync_log")) {
    auto row = read->step();
    if (row && *row) hlc = std::max(hlc, read->column_int64(0));
  }
  std::string now;
  if (auto read = Statement::prepare(writer.get(), "SELECT datetime('now')")) {
    auto row = read->step();
    if (row && *row) now = read->column_text(0);
  }

  std::vector<nlohmann::json> changes;
  auto forget_event = [&](int64_t id, const std::string& agent, const std::string& key,
                          const std::string& value_hash, const std::string& type) -> Status {
    const std::string scope = device_only_key(key) ? "device" : "account";
    auto tomb = Statement::prepare(
        writer.get(),
        "INSERT INTO memory_tombstones (user_id, agent_id, key, value_hash, area, scope, device_id, hlc, "
        "forgotten_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(user_id, agent_id, key, "
        "value_hash) DO "
        "UPDATE SET forgotten_at = MAX(forgotten_at, excluded.forgotten_at), hlc = MAX(hlc, excluded.hlc), "
        "scope = "
        "CASE WHEN scope = 'account' OR excluded.scope = 'account' THEN 'account' ELSE 'device' END, "
        "device_id = "
        "excluded.device_id, area = excluded.area");
    if (!tomb) return fail(tomb.error().message);
    tomb->bind(1, account)
        .bind(2, std::string_view(agent))
        .bind(3, std::string_view(key))
        .bind(4, std::string_view(value_hash));
    tomb->bind(5, std::string_view(type))
        .bind(6, std::string_view(scope))
        .bind(7, device_id)
        .bind(8, hlc)
        .bind(9, std::string_view(now));
    if (auto status = tomb->run(); !status) return status;
    if (scope == "account")
      // The journal names the value by its hash only: the text itself stays forgotten.
      changes.push_back({{"id", id},
                         {"agent_id", agent},
                         {"key", key},
                         {"value", ""},
                         {"value_hash", value_hash},
                         {"type", type},
                         {"scope", scope},
                         {"device_id", std::string(device_id)},
                         {"forgotten_at", now},
                         {"forget", true}});
    return {};
  };

  const auto rows = rows_to_forget(writer, account, which);
  for (const ForgetRow& r : rows) {
    auto del = Statement::prepare(writer.get(), "DELETE FROM memory WHERE id = ?1 AND user_id = ?2");
    if (!del) return rollback(del.error().message);
    del->bind(1, r.id).bind(2, account);
    if (auto status = del->run(); !status) return rollback(status.error().message);
    outcome.deleted += del->changes();
    if (auto status = forget_event(r.id, r.agent, r.key, hash_trimmed_text_sha256(r.value), r.type); !status)
      return rollback(status.error().message);
  }
  if (rows.empty()) {
    std::string agent = "global";
    std::string value_hash = hash_trimmed_text_sha256(which.value);
    if (auto read = Statement::prepare(writer.get(),
                                       "SELECT agent_id, value_hash FROM memory_tombstones WHERE user_id = "
                                       "?1 AND ((?2 != '' AND key = ?2) OR (?3 "
                                       "!= '' AND value_hash = ?4)) ORDER BY forgotten_at DESC LIMIT 1")) {
      read->bind(1, account).bind(2, std::string_view(which.key)).bind(3, std::string_view(which.value));
      read->bind(4, std::string_view(value_hash));
      auto row = read->step();
      if (row && *row) {
        agent = read->column_text(0);
        value_hash = read->column_text(1);
      }
    }
    const std::string type = which.type.empty() ? std::string("facts") : normalize_memory_type(which.type);
    if (auto status = forget_event(0, agent, which.key, value_hash, type); !status)
      return rollback(status.error().message);
  }
  for (const nlohmann::json& change : changes) {
    auto log = Statement::prepare(
        writer.get(),
        "INSERT INTO sync_log (table_name, row_id, operation, data, device_id, hlc, user_id) VALUES "
        "('memory', ?1, 'DELETE', ?2, ?3, ?4, ?5)");
    if (!log) return rollback(log.error().message);
    log->bind(1, change.value("id", int64_t{0})).bind(2, change.dump()).bind(3, device_id).bind(4, hlc);
    log->bind(5, account);
    if (auto status = log->run(); !status) return rollback(status.error().message);
  }
  if (auto done = exec_batch(writer.get(), "COMMIT;"); !done) return rollback(done.error().message);
  outcome.forgotten_everywhere = static_cast<int64_t>(changes.size());
  return outcome;
}

}  // namespace sivo::db

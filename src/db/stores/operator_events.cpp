#include "db/stores/operator_events.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "core/json.h"
#include "core/redact.h"
#include "core/text.h"
#include "db/statement.h"
#include "db/stores/operator_sessions.h"
#include "db/stores/row_views.h"

namespace sivo::db {
namespace {

using nlohmann::json;

constexpr size_t kMaxTraceKeyChars = 96;

}  // namespace

std::string operator_trace_session_key(std::string_view session_id) {
  if (text::trim(session_id).empty()) return "no_session";
  std::string key;
  // Every character that is not an ASCII letter, digit or '-' becomes one '_', multi-byte ones too.
  for (size_t i = 0; i < session_id.size();) {
    const unsigned char c = static_cast<unsigned char>(session_id[i]);
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    key += (std::isalnum(c) && c < 0x80) || c == '-' ? static_cast<char>(c) : '_';
    i += len;
  }
  const size_t first = key.find_first_not_of('_');
  if (first == std::string::npos) return "default";
  key = key.substr(first, key.find_last_not_of('_') - first + 1);
  key.resize(std::min(key.size(), kMaxTraceKeyChars));
  return key;
}

void append_operator_trace_line(const std::filesystem::path& base, int64_t conversation_id,
                                std::string_view session_id, std::string_view event_type,
                                std::string_view payload_text) {
  if (conversation_id <= 0 || text::trim(payload_text).empty()) return;
  const std::string redacted = redact::redact_payload_text(payload_text);
  const std::filesystem::path folder = base / ".sivora" / "operator_traces";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return;
  const std::filesystem::path file = folder / ("conversation_" + std::to_string(conversation_id) + "_" +
                                               operator_trace_session_key(session_id) + ".jsonl");
  auto parsed = parse_json(redacted);
  const json line{{"conversation_id", conversation_id},
                  {"session_id", std::string(session_id)},
                  {"event_type", std::string(event_type)},
                  {"payload", parsed ? std::move(*parsed) : json{{"raw", redacted}}}};
  const std::string text = dump_json(line) + "\n";
  // One write to a file opened for appending keeps concurrent lines whole; no symbolic link at the
  // file itself is followed.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

Status save_operator_event(Database& db, int64_t conversation_id, std::string_view session_id,
                           const json& payload, const OperatorEventSinks& sinks) {
  if (conversation_id < 1) return {};
  const std::string session = normalize_session_id(session_id);
  const auto type_it = payload.is_object() ? payload.find("type") : payload.end();
  const std::string event_type = payload.is_object() && type_it != payload.end() && type_it->is_string()
                                     ? type_it->get<std::string>()
                                     : "unknown";
  const std::string payload_text = redact::redact_payload_text(dump_json(payload));
  {
    auto writer = db.lock_database_connection();
    auto insert =
        Statement::prepare(writer.get(),
                           "INSERT INTO operator_events (conversation_id, session_id, event_type, payload) "
                           "VALUES (?1, ?2, ?3, ?4)");
    Status first = insert ? Status{} : Status(std::unexpected(insert.error()));
    if (insert) {
      insert->bind(1, conversation_id).bind(2, session).bind(3, event_type).bind(4, payload_text);
      first = insert->run();
    }
    if (!first) {
      auto fallback = Statement::prepare(
          writer.get(), "INSERT INTO operator_events (conversation_id, payload) VALUES (?1, ?2)");
      Status second = fallback ? Status{} : Status(std::unexpected(fallback.error()));
      if (fallback) {
        fallback->bind(1, conversation_id).bind(2, payload_text);
        second = fallback->run();
      }
      if (!second)
        return fail("save_operator_event: " + first.error().message +
                    "; fallback without event_type: " + second.error().message);
    }
  }
  if (sinks.trace_base)
    append_operator_trace_line(*sinks.trace_base, conversation_id, session, event_type, payload_text);
  if (sinks.filing) {
    // The filing writes records to disk: it gets the redacted event, never the raw one.
    auto redacted = parse_json(payload_text);
    sinks.filing(redacted ? *redacted : json::object(), conversation_id, session);
  }
  return {};
}

Result<json> get_operator_events(Database& db, int64_t conversation_id,
                                 std::optional<std::string_view> session_id) {
  const std::string session = normalize_session_id(session_id.value_or(""));
  auto reader = db.lock_read_connection();
  auto stmt =
      session.empty()
          ? Statement::prepare(reader.get(),
                               "SELECT payload, created_at, session_id, event_type FROM operator_events "
                               "WHERE conversation_id = ?1 ORDER BY id ASC")
          : Statement::prepare(reader.get(),
                               "SELECT payload, created_at, session_id, event_type FROM operator_events "
                               "WHERE conversation_id = ?1 AND session_id = ?2 ORDER BY id ASC");
  if (!stmt) return fail("get_operator_events: " + stmt.error().message);
  stmt->bind(1, conversation_id);
  if (!session.empty()) stmt->bind(2, session);
  // A row whose payload or time is not text, or whose payload is not JSON, is left out.
  return json_array_of_rows(*stmt, [](const Statement& row) -> Result<std::optional<json>> {
    auto payload_text = row.column_if_text(0);
    auto created = row.column_if_text(1);
    if (!payload_text || !created) return std::nullopt;
    auto payload = parse_json(*payload_text);
    if (!payload) return std::nullopt;
    return json{{"payload", redact::redact_json_value(*payload)},
                {"created_at", std::move(*created)},
                {"session_id", row.column_text(2)},
                {"event_type", row.column_if_text(3).value_or("unknown")}};
  });
}

Result<bool> session_has_terminal_operator_event(Database& db, int64_t conversation_id,
                                                 std::string_view session_id) {
  const std::string session = normalize_session_id(session_id);
  if (conversation_id <= 0 || session.empty()) return false;
  auto writer = db.lock_database_connection();
  auto stmt = Statement::prepare(
      writer.get(),
      "SELECT COUNT(*) FROM operator_events WHERE conversation_id = ?1 AND session_id = ?2 "
      "AND (event_type IN ('op_run_finished', 'op_panel_done') OR (event_type = 'op_error' AND "
      "CASE WHEN json_valid(payload) THEN json_type(payload, '$.status') END = 'text'))");
  if (!stmt) return fail("session_has_terminal_operator_event: " + stmt.error().message);
  stmt->bind(1, conversation_id).bind(2, session);
  auto row = stmt->step();
  if (!row) return fail("session_has_terminal_operator_event: " + row.error().message);
  return *row && stmt->column_int64(0) > 0;
}

std::optional<double> seconds_since_newest_operator_event(Database& db) {
  auto reader = db.lock_read_connection();
  auto stmt = Statement::prepare(
      reader.get(), "SELECT (julianday('now') - julianday(MAX(created_at))) * 86400.0 FROM operator_events");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row || stmt->column_is_null(0)) return std::nullopt;
  return stmt->column_double(0);
}

std::optional<std::filesystem::path> last_conversation_build_folder(Database& db, int64_t conversation_id) {
  namespace fs = std::filesystem;
  if (conversation_id < 1) return std::nullopt;
  auto reader = db.lock_read_connection();
  // The newest event that tells where a run built: its build folder, or the files its end lists.
  auto newest = Statement::prepare(
      reader.get(),
      "SELECT session_id, payload FROM operator_events WHERE conversation_id = ?1 AND json_valid(payload) AND "
      "(json_type(payload, '$.build_dir') = 'text' OR (event_type IN ('op_panel_done', 'op_error') AND "
      "json_type(payload, '$.files_changed') = 'array' AND json_array_length(payload, '$.files_changed') > 0)) "
      "ORDER BY id DESC LIMIT 1");
  if (!newest) return std::nullopt;
  newest->bind(1, conversation_id);
  auto row = newest->step();
  if (!row || !*row) return std::nullopt;
  const std::string session = newest->column_text(0);
  auto payload = parse_json(newest->column_text(1));
  if (!payload || !payload->is_object()) return std::nullopt;
  // The run's own announced folder wins over the files it listed.
  auto announced = Statement::prepare(
      reader.get(),
      "SELECT json_extract(payload, '$.build_dir') FROM operator_events WHERE conversation_id = ?1 AND "
      "session_id = ?2 AND json_valid(payload) AND json_type(payload, '$.build_dir') = 'text' "
      "ORDER BY id DESC LIMIT 1");
  if (announced) {
    announced->bind(1, conversation_id).bind(2, session);
    if (auto found = announced->step(); found && *found) {
      const fs::path folder(std::string(text::trim(announced->column_text(0))));
      if (folder.is_absolute()) return folder.lexically_normal();
    }
  }
  std::optional<fs::path> common;
  const json files = payload->value("files_changed", json::array());
  for (const json& file : files) {
    if (!file.is_string()) continue;
    const fs::path parent = fs::path(file.get<std::string>()).lexically_normal().parent_path();
    if (!parent.is_absolute()) continue;
    if (!common) {
      common = parent;
      continue;
    }
    fs::path shared;
    for (auto a = common->begin(), b = parent.begin(); a != common->end() && b != parent.end() && *a == *b; ++a, ++b)
      shared /= *a;
    common = shared;
  }
  if (!common || common->empty() || *common == common->root_path()) return std::nullopt;
  return common;
}

}  // namespace sivo::db

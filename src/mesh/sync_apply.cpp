#include "mesh/sync_apply.h"

#include <charconv>
#include <map>

#include "core/json.h"
#include "core/json_member.h"
#include "core/redact.h"
#include "core/text.h"
#include "db/memory/memory_access.h"
#include "db/memory/memory_entries.h"
#include "db/memory/memory_forget.h"
#include "db/memory/memory_model.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "db/stores/conversation_delete.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_sessions.h"
#include "db/stores/scheduled_tasks.h"
#include "db/stores/sync_conversation_map.h"
#include "db/stores/sync_keys.h"
#include "db/stores/sync_log.h"
#include "db/stores/synced_messages.h"
#include "db/sync_applying.h"

namespace sivo::mesh {
namespace {

using nlohmann::json;

std::optional<int64_t> integer_of(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::optional<int64_t> integer_or_text_of(const json& object, const char* key) {
  if (auto number = integer_of(object, key)) return number;
  auto text = text_member(object, key);
  if (!text) return std::nullopt;
  const std::string_view t = text::trim(*text);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

std::string upper_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The outcome of one change: nothing (applied), a refusal, or an error.
struct ChangeResult {
  enum class Kind { applied, refused, error } kind = Kind::applied;
  std::string text;
  bool logged = false;     // the change logged itself (a delete that names its canonical identity)
  bool malformed = false;  // an error no retry can mend
  json logged_data;        // data to log in place of the change's own (the origin's ids kept in it)
};

ChangeResult applied() { return {}; }
ChangeResult refused(std::string text) { return {ChangeResult::Kind::refused, std::move(text)}; }
ChangeResult error(std::string text) { return {ChangeResult::Kind::error, std::move(text)}; }
// A change that lacks what its kind needs: it can never apply, however often it is tried.
ChangeResult malformed(std::string text) {
  ChangeResult r = error(std::move(text));
  r.malformed = true;
  return r;
}

struct Change {
  std::string table;
  std::string op;   // as sent, "upsert" when absent
  std::string opl;  // lower-cased
  int64_t row_id = 0;
  json data = json::object();
  std::string origin;
  int64_t origin_seq = 0;  // the change's seq on its origin device; 0: not known
  int64_t hlc = 0;         // the clock value of the change's journal row where it was read; 0: none
  // Where the change's conversation began, when the origin holds it as a copy: the home device
  // and the conversation's id there (empty, 0: the origin's id is the conversation's own).
  std::string home_device;
  int64_t home_cid = 0;
};

void log_change(const SyncApplier& a, const Change& c, json data) {
  const int64_t row = integer_of(data, "id")
                          .or_else([&] { return integer_of(data, "conversation_id"); })
                          .or_else([&] { return integer_of(data, "conv_id"); })
                          .value_or(0);
  // The relayed row keeps the origin's ids; the home travels with it so a device that knows the
  // conversation only from its home finds it too.
  if (!c.home_device.empty() && c.home_cid >= 1 && data.is_object() && !data.contains("home_device")) {
    data["home_device"] = c.home_device;
    data["home_cid"] = c.home_cid;
  }
  (void)db::append_sync_log(a.db, a.clock, current_account_id(a.ctx), c.table, row, upper_ascii(c.op),
                            dump_json(data), c.origin, c.origin_seq);
}

ChangeResult apply_settings(const SyncApplier& a, const Change& c) {
  const std::string key(text::trim(text_member(c.data, "key").value_or("")));
  if (key.empty()) return malformed("settings change missing key");
  // Only the account's preferences travel; every other key stays on the device that holds it.
  if (!db::is_syncable_setting_key(key))
    return malformed("settings key '" + key + "' is protected and cannot be synced");
  std::string value;
  if (auto it = c.data.find("value"); it != c.data.end())
    value = it->is_string() ? it->get<std::string>() : dump_json(*it);
  if (auto stored = db::upsert_setting(a.db, a.ctx, kOwnerAccountId, key, value); !stored)
    return error(stored.error().message);
  return applied();
}

struct ForgetRow {
  int64_t id = 0;
  std::string agent, key, value, type;
};

ChangeResult apply_memory_forget(const SyncApplier& a, const Change& c, ChangeResult& out) {
  const int64_t user = current_account_id(a.ctx);
  const std::string key(text::trim(text_member(c.data, "key").value_or("")));
  const std::string value(text::trim(
      text_member(c.data, "value").or_else([&] { return text_member(c.data, "text"); }).value_or("")));
  // A forget made here names the value by its hash only, so the text itself never travels.
  std::string hash(text::trim(text_member(c.data, "value_hash").value_or("")));
  if (!value.empty()) hash = db::hash_trimmed_text_sha256(value);
  if (key.empty() && hash.empty()) return malformed("a forget names neither a key nor a value");
  const std::string area = db::normalize_memory_type(
      text_member(c.data, "type").or_else([&] { return text_member(c.data, "area"); }).value_or("facts"));
  const std::string device = text_member(c.data, "device_id").value_or("remote");
  const int64_t hlc = integer_of(c.data, "hlc").value_or(0);

  auto writer = a.db.lock_database_connection();
  std::string forgotten_at(text::trim(text_member(c.data, "forgotten_at").value_or("")));
  if (forgotten_at.empty()) {
    auto now = db::Statement::prepare(writer.get(), "SELECT datetime('now')");
    if (!now) return error(now.error().message);
    auto row = now->step();
    if (!row || !*row) return error(row ? "no time" : row.error().message);
    forgotten_at = now->column_text(0);
  }
  std::vector<ForgetRow> rows;
  {
    auto stmt =
        db::Statement::prepare(writer.get(),
                               "SELECT id, agent_id, COALESCE(key, ''), value, COALESCE(type, 'facts') FROM "
                               "memory WHERE user_id = ?1 AND ((?2 <> '' AND key = ?2) OR ?2 = '')");
    if (!stmt) return error(stmt.error().message);
    stmt->bind(1, user).bind(2, std::string_view(key));
    while (true) {
      auto row = stmt->step();
      if (!row) return error(row.error().message);
      if (!*row) break;
      ForgetRow r{stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                  stmt->column_text(4)};
      // By key when one is given; otherwise by the value (through its hash) of the forget's area.
      if (key.empty() && (r.type != area || db::hash_trimmed_text_sha256(r.value) != hash)) continue;
      rows.push_back(std::move(r));
    }
  }
  auto tombstone = [&](const std::string& agent, const std::string& k, const std::string& h,
                       const std::string& type) -> Status {
    auto stmt = db::Statement::prepare(
        writer.get(),
        "INSERT INTO memory_tombstones (user_id, agent_id, key, value_hash, area, scope, device_id, hlc, "
        "forgotten_at) VALUES (?1, ?2, ?3, ?4, ?5, 'account', ?6, ?7, ?8) ON CONFLICT(user_id, agent_id, "
        "key, "
        "value_hash) DO UPDATE SET forgotten_at = MAX(forgotten_at, excluded.forgotten_at), hlc = MAX(hlc, "
        "excluded.hlc), scope = 'account', device_id = excluded.device_id");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, user)
        .bind(2, std::string_view(agent))
        .bind(3, std::string_view(k))
        .bind(4, std::string_view(h));
    stmt->bind(5, std::string_view(type)).bind(6, std::string_view(device)).bind(7, hlc);
    stmt->bind(8, std::string_view(forgotten_at));
    return stmt->run();
  };
  for (const ForgetRow& r : rows) {
    auto del = db::Statement::prepare(writer.get(), "DELETE FROM memory WHERE id = ?1 AND user_id = ?2");
    if (!del) return error(del.error().message);
    del->bind(1, r.id).bind(2, user);
    if (auto done = del->run(); !done) return error(done.error().message);
    if (auto done = tombstone(r.agent, r.key, db::hash_trimmed_text_sha256(r.value), r.type); !done)
      return error(done.error().message);
  }
  const std::string agent = text_member(c.data, "agent_id").value_or("global");
  if (auto done = tombstone(agent, key, hash, area); !done) return error(done.error().message);
  // The forget travels on with its time, so every device keeps the same tombstone.
  out.logged_data = c.data;
  out.logged_data["forgotten_at"] = forgotten_at;
  out.logged_data["value"] = "";
  out.logged_data["value_hash"] = hash;
  return applied();
}

ChangeResult apply_memory_upsert(const SyncApplier& a, const Change& c) {
  const std::optional<std::string> key = text_member(c.data, "key");
  // A chat digest is derived from the conversations each device holds, by each device; an older
  // device's is keyed by its own conversation number, which names another chat here. It is
  // neither written nor passed on.
  if (key && text::trim(*key).starts_with("convo_digest_")) {
    ChangeResult skipped = applied();
    skipped.logged = true;
    return skipped;
  }
  const std::string value(text::trim(
      text_member(c.data, "value").or_else([&] { return text_member(c.data, "text"); }).value_or("")));
  const std::string type =
      text_member(c.data, "type").or_else([&] { return text_member(c.data, "area"); }).value_or("fact");
  const bool pinned = c.data.contains("pinned") && c.data["pinned"].is_boolean()
                          ? c.data["pinned"].get<bool>()
                          : integer_of(c.data, "pinned").value_or(0) != 0;
  if (auto refusal = db::memory_forget_refuses(a.db, a.ctx, key, value, text_member(c.data, "updated_at")))
    return refused(*refusal);
  const db::MemoryAccess m{.db = a.db, .ctx = a.ctx, .clock = &a.clock};
  auto saved = db::upsert_global_memory(m, kOwnerAccountId, key, value, type, pinned);
  if (!saved) return error(saved.error().message);
  return applied();
}

ChangeResult apply_tasks(const SyncApplier& a, const Change& c) {
  if (c.opl == "delete") {
    const int64_t id = integer_of(c.data, "id").value_or(0);
    if (id < 1) return malformed("task delete missing id");
    if (auto done = db::delete_task(a.db, a.ctx, id); !done) return error(done.error().message);
    return applied();
  }
  const int64_t id = integer_of(c.data, "id").value_or(0);
  const std::string name = text_member(c.data, "name").value_or("Task");
  const std::string schedule = text_member(c.data, "schedule")
                                   .or_else([&] { return text_member(c.data, "cron_expression"); })
                                   .value_or("manual");
  const std::string prompt =
      text_member(c.data, "task_prompt").or_else([&] { return text_member(c.data, "prompt"); }).value_or("");
  const bool enabled =
      c.data.contains("enabled") && c.data["enabled"].is_boolean() ? c.data["enabled"].get<bool>() : true;
  if (id < 1) {
    if (auto done = db::insert_task(a.db, a.ctx, name, schedule, prompt); !done)
      return error(done.error().message);
  } else if (auto done = db::update_task(a.db, a.ctx, id, name, schedule, prompt, enabled); !done) {
    return error(done.error().message);
  }
  return applied();
}

// The local conversation that stands for (origin device, its id): our own when the origin is
// this device (a change that went round and came back), else the mapped one.
std::optional<int64_t> local_conversation(const SyncApplier& a, std::string_view origin, int64_t id) {
  if (id < 1) return std::nullopt;
  if (origin == a.own_device_id) {
    auto owned = db::conversation_belongs_to_account(a.db, a.ctx, id);
    if (owned && *owned) return id;
    return std::nullopt;
  }
  return db::lookup_synced_conversation(a.db, a.ctx, origin, id);
}

// A conversation a change names, as found here: the account's local one, or none; `gone` when it
// was known here (ours, or mapped) and is not the account's any more (deleted since, or another
// account's), so the change can never apply.
struct Resolved {
  std::optional<int64_t> local;
  bool gone = false;
};

Resolved known_conversation(const SyncApplier& a, std::string_view origin, int64_t id) {
  if (id < 1) return {};
  std::optional<int64_t> candidate = origin == a.own_device_id
                                         ? std::optional<int64_t>(id)
                                         : db::lookup_synced_conversation(a.db, a.ctx, origin, id);
  if (!candidate) return {};
  auto owned = db::conversation_belongs_to_account(a.db, a.ctx, *candidate);
  if (!owned) return {};  // not read: tried again later
  if (*owned) return {candidate};
  return {std::nullopt, true};
}

// The local conversation a change's conversation id stands for: the one known for the origin's id,
// else, when the origin holds a copy, the one known for the conversation's home; the copy's id is
// then remembered as an alias of it, so the origin's later changes find it directly.
Resolved resolve_conversation(const SyncApplier& a, const Change& c, int64_t id) {
  Resolved found = known_conversation(a, c.origin, id);
  if (found.local || found.gone) return found;
  if (id < 1 || c.origin == a.own_device_id || c.home_device.empty() || c.home_cid < 1) return found;
  found = known_conversation(a, c.home_device, c.home_cid);
  if (found.local) (void)db::remember_conversation_alias(a.db, a.ctx, c.origin, id, *found.local);
  return found;
}

// What a row of a conversation that is not here gets: a refusal when the conversation is gone for
// good (the change can never apply), else an error (it may apply once the conversation arrives).
ChangeResult conversation_missing(const Resolved& r, const char* what, int64_t conv) {
  if (r.gone)
    return refused(std::string(what) + " for conversation " + std::to_string(conv) +
                   " that is no longer here");
  return error(std::string(what) + " for remote conversation " + std::to_string(conv) +
               " that was never synced from this device");
}

// A rename made on another device: the conversation as this device holds it (mapped for the
// origin, or found by its home when the origin renamed its copy) takes the title, unless a rename
// that orders after this one set it (renames made apart from each other: the later one wins on
// every device, ties going to the larger device id). The clock value is the one the rename
// carries, else its journal row's (a device that sends none).
ChangeResult apply_conversation_rename(const SyncApplier& a, const Change& c, int64_t peer_id, ChangeResult& out) {
  const std::string title(text::trim(text_member(c.data, "title").value_or("")));
  if (title.empty() || peer_id < 1) return malformed("conversation rename requires id and title");
  const Resolved found = resolve_conversation(a, c, peer_id);
  if (!found.local) return conversation_missing(found, "rename", peer_id);
  const db::TitleStamp stamp{integer_of(c.data, "renamed_hlc").value_or(c.hlc), c.origin};
  if (!c.data.contains("renamed_hlc") && stamp.hlc > 0) {
    out.logged_data = c.data;
    out.logged_data["renamed_hlc"] = stamp.hlc;
  }
  if (!db::title_stamp_wins(stamp, db::read_conversation_title_stamp(a.db, a.ctx, *found.local)))
    return applied();
  if (auto done = db::rename_conversation_row(a.db, a.ctx, *found.local, title); !done)
    return error(done.error().message);
  (void)db::remember_conversation_title_stamp(a.db, a.ctx, *found.local, stamp);
  return applied();
}

ChangeResult apply_conversations(const SyncApplier& a, const Change& c, ChangeResult& out) {
  const int64_t peer_id = integer_of(c.data, "id").value_or(c.row_id);
  if (c.opl == "update") return apply_conversation_rename(a, c, peer_id, out);
  if (c.opl == "delete") {
    // The conversation's canonical identity: where it began and its id there. A delete made on a
    // device that held a copy names it, so the device it began on finds its own row.
    std::string origin = c.origin;
    int64_t origin_id = peer_id;
    if (auto named = text_member(c.data, "origin_device"); named && !text::trim(*named).empty()) {
      origin = std::string(text::trim(*named));
      origin_id = integer_of(c.data, "origin_id").value_or(0);
    }
    const auto local = local_conversation(a, origin, origin_id);
    out.logged = true;
    if (!local) return applied();
    if (auto done = db::delete_conversation_cascade(a.db, *local); !done) return error(done.error().message);
    const json data{{"id", *local}, {"origin_device", origin}, {"origin_id", origin_id}};
    (void)db::append_sync_log(a.db, a.clock, current_account_id(a.ctx), "conversations", *local, "DELETE",
                              dump_json(data), c.origin, c.origin_seq);
    return applied();
  }
  const std::string title = text_member(c.data, "title").value_or("Synced Chat");
  // The origin's id travels on in data.id, so a device that reads this change from us maps it to
  // the same conversation.
  out.logged_data = c.data;
  if (peer_id >= 1) out.logged_data["id"] = peer_id;
  if (auto local = local_conversation(a, c.origin, peer_id)) {
    if (c.origin == a.own_device_id) return applied();
    // A title a rename set stays: the conversation's first title orders before every rename.
    if (db::read_conversation_title_stamp(a.db, a.ctx, *local)) return applied();
    if (auto done = db::rename_conversation_row(a.db, a.ctx, *local, title); !done)
      return error(done.error().message);
    return applied();
  }
  if (c.origin == a.own_device_id) return applied();
  const bool has_home = !c.home_device.empty() && c.home_cid >= 1;
  // The origin's copy of a conversation held here under its home: no second conversation, and the
  // title stays the home's.
  if (has_home && resolve_conversation(a, c, peer_id).local) return applied();
  // The home is this device and the conversation is gone here: a copy does not bring it back.
  if (has_home && c.home_device == a.own_device_id) return applied();
  auto created = db::insert_conversation_row(a.db, a.ctx, title);
  if (!created) return error(created.error().message);
  if (has_home) {
    // Known by where it began; the origin's id is a copy's.
    (void)db::remember_synced_conversation(a.db, a.ctx, c.home_device, c.home_cid, *created);
    if (peer_id >= 1) (void)db::remember_conversation_alias(a.db, a.ctx, c.origin, peer_id, *created);
  } else if (peer_id >= 1) {
    (void)db::remember_synced_conversation(a.db, a.ctx, c.origin, peer_id, *created);
  }
  return applied();
}

ChangeResult apply_messages(const SyncApplier& a, const Change& c) {
  const int64_t peer_conv = integer_of(c.data, "conversation_id")
                                .or_else([&] { return integer_of(c.data, "conv_id"); })
                                .value_or(0);
  const std::string role = text_member(c.data, "role").value_or("user");
  const std::optional<std::string> content = text_member(c.data, "content");
  if (peer_conv < 1 || !content || text::trim(*content).empty())
    return malformed("message sync requires conversation_id and content");
  // A message of ours that went round through another device is here already.
  if (c.origin == a.own_device_id) return applied();
  const Resolved found = resolve_conversation(a, c, peer_conv);
  if (!found.local) return conversation_missing(found, "message", peer_conv);
  if (auto done = append_copied_message(a.db, *found.local, role, *content, c.origin, c.data, a.own_device_id);
      !done)
    return error(done.error().message);
  return applied();
}

// The largest seq of the log on the held connection; 0 when it is empty or cannot be read.
int64_t last_log_seq(sqlite3* connection) {
  auto last = db::Statement::prepare(connection, "SELECT COALESCE(MAX(seq), 0) FROM sync_log");
  if (!last) return 0;
  auto row = last->step();
  return row && *row ? last->column_int64(0) : 0;
}

ChangeResult apply_operator_session(const SyncApplier& a, const Change& c) {
  const std::string id(text::trim(text_member(c.data, "id").value_or("")));
  const int64_t conv = integer_of(c.data, "conversation_id").value_or(0);
  if (id.empty() || conv < 1) return malformed("operator session sync requires id and conversation_id");
  // Only into a conversation this account holds for the origin: a peer's id names nothing here.
  const Resolved found = resolve_conversation(a, c, conv);
  if (!found.local) return conversation_missing(found, "operator session", conv);
  const std::optional<int64_t>& local = found.local;
  const int64_t account = current_account_id(a.ctx);
  auto writer = a.db.lock_database_connection();
  // A session id held here by another account's conversation stays that account's: the row is
  // neither moved nor rewritten, whoever knows its id.
  auto holder = db::Statement::prepare(writer.get(),
                                       "SELECT COALESCE((SELECT user_id FROM conversations WHERE id = "
                                       "s.conversation_id), -1) FROM operator_sessions s WHERE s.id = ?1");
  if (!holder) return error("upsert_operator_session_from_sync: " + holder.error().message);
  holder->bind(1, std::string_view(id));
  auto held = holder->step();
  if (!held) return error("upsert_operator_session_from_sync: " + held.error().message);
  if (*held && holder->column_int64(0) != account)
    return refused("operator session " + id + " belongs to another account here");
  const int64_t before = last_log_seq(writer.get());
  auto stmt = db::Statement::prepare(
      writer.get(),
      "INSERT INTO operator_sessions (id, conversation_id, title, status, summary, device_id, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, COALESCE(NULLIF(?7, ''), datetime('now')), "
      "COALESCE(NULLIF(?8, ''), datetime('now'))) ON CONFLICT(id) DO UPDATE SET conversation_id = "
      "excluded.conversation_id, title = excluded.title, status = excluded.status, summary = "
      "excluded.summary, "
      "device_id = excluded.device_id, updated_at = excluded.updated_at");
  if (!stmt) return error("upsert_operator_session_from_sync: " + stmt.error().message);
  stmt->bind(1, std::string_view(id)).bind(2, *local);
  stmt->bind(3, text_member(c.data, "title").value_or("Operator run"));
  stmt->bind(4, text_member(c.data, "status").value_or("completed"));
  stmt->bind(5, redact::redact_sensitive_lines(text_member(c.data, "summary").value_or("")));
  stmt->bind(6, text_member(c.data, "device_id").value_or("remote"));
  stmt->bind(7, text_member(c.data, "created_at").value_or(""))
      .bind(8, text_member(c.data, "updated_at").value_or(""));
  if (auto done = stmt->run(); !done)
    return error("upsert_operator_session_from_sync: " + done.error().message);
  // The session triggers journal every write, this one too; the change is logged once with its
  // origin instead, so it never comes back to the device it came from as that device's own.
  if (auto echo = db::Statement::prepare(
          writer.get(), "DELETE FROM sync_log WHERE seq > ?1 AND table_name = 'operator_sessions'")) {
    echo->bind(1, before);
    (void)echo->run();
  }
  return applied();
}

ChangeResult apply_operator_event(const SyncApplier& a, const Change& c) {
  const int64_t conv = integer_of(c.data, "conversation_id").value_or(0);
  const std::string session = text_member(c.data, "session_id").value_or("");
  json payload = json::object();
  if (auto it = c.data.find("payload"); it != c.data.end()) {
    if (it->is_string()) {
      auto parsed = parse_json(it->get<std::string>());
      payload = parsed ? std::move(*parsed) : json::object();
    } else {
      payload = *it;
    }
  }
  if (conv < 1 || !payload.is_object())
    return malformed("operator event sync requires conversation_id and payload");
  const Resolved found = resolve_conversation(a, c, conv);
  if (!found.local) return conversation_missing(found, "operator event", conv);
  const std::optional<int64_t>& local = found.local;
  if (!payload.contains("type")) payload["type"] = text_member(c.data, "event_type").value_or("unknown");
  {
    auto writer = a.db.lock_database_connection();
    auto seen = db::Statement::prepare(writer.get(),
                                       "SELECT COUNT(1) FROM operator_events WHERE conversation_id = ?1 AND "
                                       "session_id = ?2 AND payload IN (?3, ?4)");
    if (seen) {
      // Either form: as the sender wrote it, or as this device stores an event (so an event that
      // came from here and returns as the copy's own is known).
      seen->bind(1, *local)
          .bind(2, std::string_view(session))
          .bind(3, dump_json(redact::redact_json_value(payload)))
          .bind(4, redact::redact_payload_text(dump_json(payload)));
      auto row = seen->step();
      if (row && *row && seen->column_int64(0) > 0) return applied();
    }
  }
  const int64_t before = last_log_seq(a.db.lock_database_connection().get());
  if (auto done = db::save_operator_event(a.db, *local, session, payload); !done)
    return error("save_operator_event_from_sync: " + done.error().message);
  // The event trigger journals this write as this device's own; the change is logged once with
  // its origin instead, so it does not go back to where it came from as a copy's new event.
  auto writer = a.db.lock_database_connection();
  if (auto echo = db::Statement::prepare(
          writer.get(),
          "DELETE FROM sync_log WHERE seq > ?1 AND table_name = 'operator_events' AND "
          "json_extract(data, '$.conversation_id') = ?2 AND json_extract(data, '$.session_id') = ?3 AND "
          "json_extract(data, '$.payload') = ?4")) {
    echo->bind(1, before)
        .bind(2, *local)
        .bind(3, db::normalize_session_id(session))
        .bind(4, redact::redact_payload_text(dump_json(payload)));
    (void)echo->run();
  }
  return applied();
}

ChangeResult apply_one(const SyncApplier& a, const Change& c) {
  ChangeResult out;
  ChangeResult result;
  if (c.table == "settings")
    result = apply_settings(a, c);
  else if (c.table == "memory")
    result = c.opl == "delete" ? apply_memory_forget(a, c, out) : apply_memory_upsert(a, c);
  else if (c.table == "tasks")
    result = apply_tasks(a, c);
  else if (c.table == "conversations")
    result = apply_conversations(a, c, out);
  else if (c.table == "messages")
    result = apply_messages(a, c);
  else if (c.table == "operator_sessions")
    result = apply_operator_session(a, c);
  else if (c.table == "operator_events")
    result = apply_operator_event(a, c);
  else
    return {ChangeResult::Kind::applied, {}, true};  // unknown tables: applied, never logged
  result.logged = result.logged || out.logged;
  if (!out.logged_data.is_null()) result.logged_data = std::move(out.logged_data);
  return result;
}

Change read_change(const json& raw, std::string_view source) {
  Change c;
  c.table = text_member(raw, "table").value_or("");
  c.op = text_member(raw, "op").or_else([&] { return text_member(raw, "operation"); }).value_or("upsert");
  c.opl = lower_ascii(c.op);
  c.row_id = integer_of(raw, "row_id").value_or(0);
  if (raw.is_object()) {
    if (auto it = raw.find("data"); it != raw.end()) {
      if (it->is_object()) {
        c.data = *it;
      } else if (it->is_string()) {
        auto parsed = parse_json(it->get<std::string>());
        if (parsed && parsed->is_object()) c.data = std::move(*parsed);
      }
    }
  }
  const std::string origin(text::trim(text_member(raw, "origin_device").value_or("")));
  c.origin = origin.empty() || origin == "local" ? std::string(source) : origin;
  c.origin_seq = integer_of(raw, "origin_seq").value_or(0);
  c.hlc = integer_of(raw, "hlc").value_or(0);
  // The home is named beside the change by the feed of the device that holds the copy, or inside
  // the data of a change another device relayed.
  for (const json* from : std::initializer_list<const json*>{&raw, &c.data}) {
    const std::string home(text::trim(text_member(*from, "home_device").value_or("")));
    const int64_t home_cid = integer_of(*from, "home_cid").value_or(0);
    if (home.empty() || home_cid < 1) continue;
    c.home_device = home;
    c.home_cid = home_cid;
    break;
  }
  return c;
}

}  // namespace

json SyncApplyOutcome::to_json() const {
  return json{
      {"ok", ok()}, {"applied", applied}, {"received", received}, {"refused", refused}, {"errors", errors}};
}

PushBatch read_push_body(const json& body) {
  PushBatch batch;
  if (body.is_object()) {
    if (auto it = body.find("changes"); it != body.end() && it->is_array()) batch.changes = *it;
    if (batch.changes.empty()) {
      if (auto m = body.find("message"); m != body.end() && m->is_object()) {
        const int64_t conv = integer_or_text_of(*m, "conversation_id").value_or(0);
        const std::string content = text_member(*m, "content").value_or("");
        if (conv >= 1 && !text::trim(content).empty())
          batch.changes.push_back(json{{"table", "messages"},
                                       {"op", "upsert"},
                                       {"data",
                                        {{"conversation_id", conv},
                                         {"role", text_member(*m, "role").value_or("user")},
                                         {"content", content}}}});
      }
    }
    if (auto s = body.find("source_device"); s != body.end()) {
      if (s->is_string())
        batch.source = s->get<std::string>();
      else if (auto id = text_member(*s, "id"))
        batch.source = *id;
    }
  }
  batch.source = std::string(text::trim(batch.source));
  if (batch.source.empty()) batch.source = "remote";
  return batch;
}

SyncApplyOutcome apply_sync_changes(const SyncApplier& applier, std::string_view source, const json& changes,
                                    ApplyMode mode) {
  SyncApplyOutcome outcome;
  if (!changes.is_array()) return outcome;
  outcome.received = static_cast<int64_t>(changes.size());
  db::SyncApplyingScope applying(applier.db);
  for (size_t index = 0; index < changes.size(); ++index) {
    const json& raw = changes[index];
    const Change c = read_change(raw, source);
    // A change that reached this device before (through another device, or the same peer again)
    // changes nothing and is not logged a second time: relayed changes never circle.
    if (c.origin == applier.own_device_id ||
        db::sync_change_already_here(applier.db, current_account_id(applier.ctx), c.origin, c.origin_seq)) {
      outcome.applied += 1;
      continue;
    }
    const ChangeResult r = apply_one(applier, c);
    switch (r.kind) {
      case ChangeResult::Kind::error:
        outcome.errors.push_back(json{{"table", c.table}, {"op", c.op}, {"error", r.text}});
        if (mode == ApplyMode::stop_at_failure && !r.malformed) {
          outcome.stopped = SyncApplyOutcome::Failure{index, r.text};
          return outcome;
        }
        if (r.malformed) outcome.malformed.push_back({index, r.text});
        break;
      case ChangeResult::Kind::refused:
        outcome.refused.push_back(json{{"table", c.table}, {"op", c.op}, {"refused", r.text}});
        break;
      case ChangeResult::Kind::applied:
        outcome.applied += 1;
        if (!r.logged) log_change(applier, c, r.logged_data.is_null() ? c.data : r.logged_data);
        break;
    }
  }
  return outcome;
}

SyncApplyOutcome apply_sync_snapshot(const SyncApplier& applier, std::string_view source,
                                     const json& snapshot) {
  json changes = json::array();
  if (auto convs = snapshot.find("conversations"); convs != snapshot.end() && convs->is_array()) {
    for (const json& conv : *convs) {
      const int64_t id = integer_of(conv, "id").value_or(0);
      if (id < 1 || db::lookup_synced_conversation(applier.db, applier.ctx, source, id)) continue;
      changes.push_back(
          json{{"table", "conversations"},
               {"op", "upsert"},
               {"row_id", id},
               {"data", {{"id", id}, {"title", text_member(conv, "title").value_or("Synced Chat")}}}});
      // In the conversation's order already; each copy keeps the origin's id, so an answer the
      // origin stores later for one of them stands after it here too.
      if (auto msgs = conv.find("messages"); msgs != conv.end() && msgs->is_array())
        for (const json& m : *msgs) {
          json data = {{"conversation_id", id},
                       {"role", text_member(m, "role").value_or("user")},
                       {"content", text_member(m, "content").value_or("")}};
          if (const std::optional<int64_t> msg_id = integer_of(m, "id")) data["msg_id"] = *msg_id;
          changes.push_back(json{{"table", "messages"}, {"op", "insert"}, {"data", std::move(data)}});
        }
    }
  }
  if (auto memory = snapshot.find("memory"); memory != snapshot.end() && memory->is_array())
    for (const json& entry : *memory)
      changes.push_back(json{{"table", "memory"}, {"op", "upsert"}, {"data", entry}});
  return apply_sync_changes(applier, source, changes);
}

void name_conversation_homes(db::Database& db, const RequestContext* ctx, std::string_view own_device_id,
                             std::vector<json>& changes) {
  std::map<int64_t, std::optional<std::pair<std::string, int64_t>>> homes;
  for (json& change : changes) {
    if (!change.is_object()) continue;
    // Only rows written here carry this device's ids; a relayed row keeps its origin's.
    const std::string device = text_member(change, "device_id").value_or("local");
    if (device != "local" && device != own_device_id) continue;
    const std::string table = text_member(change, "table").value_or("");
    json data = json::object();
    if (auto text = text_member(change, "data"))
      if (auto parsed = parse_json(*text); parsed && parsed->is_object()) data = std::move(*parsed);
    int64_t conv = 0;
    if (table == "conversations") {
      // A delete names its canonical identity in its data already.
      if (lower_ascii(text_member(change, "op").value_or("")) == "delete") continue;
      conv = integer_of(change, "row_id").value_or(0);
    } else if (table == "messages" || table == "operator_sessions" || table == "operator_events") {
      conv = integer_of(data, "conversation_id")
                 .or_else([&] { return integer_of(data, "conv_id"); })
                 .value_or(0);
    }
    if (conv < 1) continue;
    auto [at, fresh] = homes.try_emplace(conv);
    if (fresh) at->second = db::synced_conversation_origin(db, ctx, conv);
    if (!at->second) continue;
    change["home_device"] = at->second->first;
    change["home_cid"] = at->second->second;
  }
}

std::optional<db::MessageOrder> carried_message_order(const json& data, std::string_view origin) {
  const std::optional<int64_t> at = integer_of(data, "order_at");
  if (!at || *at < 1) return std::nullopt;
  db::MessageOrder order;
  order.at = *at;
  order.device = text::trim(text_member(data, "order_device").value_or(""));
  if (order.device.empty()) order.device = origin;
  if (const std::optional<int64_t> place = integer_of(data, "place_at"); place && *place >= 1) {
    order.place_at = *place;
    order.place_device = text::trim(text_member(data, "place_device").value_or(""));
  }
  return order;
}

Result<int64_t> append_copied_message(db::Database& db, int64_t local_conversation, std::string_view role,
                                      std::string_view content, std::string_view origin,
                                      const nlohmann::json& data, std::string_view own_device_id) {
  // An answer stands right after the copy of the message it answers, as it does where it was
  // written, however many of that device's questions came here before it.
  std::optional<int64_t> answered;
  std::string answered_ref(text::trim(text_member(data, "reply_ref").value_or("")));
  if (answered_ref.empty())
    if (const std::optional<int64_t> reply_to = integer_of(data, "reply_to"); reply_to && *reply_to >= 1)
      answered_ref = db::synced_message_ref(origin, *reply_to);
  if (!answered_ref.empty())
    answered = db::find_synced_message(db, local_conversation, answered_ref, own_device_id);
  auto done = db::append_chat_message_row(db, local_conversation, role, content, std::nullopt, answered,
                                          carried_message_order(data, origin));
  if (!done) return std::unexpected(done.error());
  if (const std::optional<int64_t> origin_id = integer_of(data, "msg_id"); origin_id && *origin_id >= 1)
    if (auto marked = db::mark_synced_message(db, *done, db::synced_message_ref(origin, *origin_id)); !marked)
      return std::unexpected(marked.error());
  return *done;
}

}  // namespace sivo::mesh

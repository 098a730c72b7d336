#include "operator/run/learning_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <set>
#include <string_view>

#include "core/json.h"
#include "core/json_duplicate_key.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings_document.h"
#include "db/settings_store.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {

constexpr std::string_view kFailureModes[] = {"auth", "network", "logic", "tool", "unknown"};

// One record read field by field: from an object by name (unknown keys ignored), or from an array
// by position. Any field of the wrong type or range fails the whole record.
class FieldReader {
 public:
  explicit FieldReader(const json& record) : record_(record) {}
  bool ok() const { return ok_; }
  bool shape_ok(size_t fields) const {
    return record_.is_object() || (record_.is_array() && record_.size() <= fields);
  }

  // The field's value; null when absent.
  const json* field(size_t index, std::string_view name) const {
    if (record_.is_object()) {
      auto it = record_.find(name);
      return it == record_.end() ? nullptr : &*it;
    }
    if (record_.is_array() && index < record_.size()) return &record_[index];
    return nullptr;
  }

  void text(size_t index, std::string_view name, std::string& out, bool required) {
    const json* v = field(index, name);
    if (!v) return missing(required);
    if (!v->is_string()) return bad();
    out = v->get<std::string>();
  }
  void optional_text(size_t index, std::string_view name, std::optional<std::string>& out) {
    const json* v = field(index, name);
    if (!v || v->is_null()) return;
    if (!v->is_string()) return bad();
    out = v->get<std::string>();
  }
  void texts(size_t index, std::string_view name, std::vector<std::string>& out, bool required) {
    const json* v = field(index, name);
    if (!v) return missing(required);
    if (!v->is_array()) return bad();
    for (const auto& item : *v) {
      if (!item.is_string()) return bad();
      out.push_back(item.get<std::string>());
    }
  }
  template <typename Unsigned>
  void number(size_t index, std::string_view name, Unsigned& out, bool required) {
    const json* v = field(index, name);
    if (!v) return missing(required);
    std::optional<Unsigned> read = unsigned_value<Unsigned>(*v);
    if (!read) return bad();
    out = *read;
  }
  template <typename Unsigned>
  void optional_number(size_t index, std::string_view name, std::optional<Unsigned>& out) {
    const json* v = field(index, name);
    if (!v || v->is_null()) return;
    std::optional<Unsigned> read = unsigned_value<Unsigned>(*v);
    if (!read) return bad();
    out = *read;
  }
  void rating(size_t index, std::string_view name, std::optional<int8_t>& out) {
    const json* v = field(index, name);
    if (!v || v->is_null()) return;
    if (!v->is_number_integer()) return bad();
    const int64_t r = v->is_number_unsigned()
                          ? static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), 1000))
                          : v->get<int64_t>();
    if (r < -128 || r > 127) return bad();
    out = static_cast<int8_t>(r);
  }
  void failure(size_t index, std::string_view name, std::optional<FailureMode>& out) {
    const json* v = field(index, name);
    if (!v || v->is_null()) return;
    if (!v->is_string()) return bad();
    const std::string s = v->get<std::string>();
    for (size_t i = 0; i < std::size(kFailureModes); ++i) {
      if (s == kFailureModes[i]) {
        out = static_cast<FailureMode>(i);
        return;
      }
    }
    bad();
  }
  void bad() { ok_ = false; }

 private:
  template <typename Unsigned>
  static std::optional<Unsigned> unsigned_value(const json& v) {
    if (!v.is_number_integer()) return std::nullopt;
    if (!v.is_number_unsigned() && v.get<int64_t>() < 0) return std::nullopt;
    const uint64_t n = v.get<uint64_t>();
    if (n > std::numeric_limits<Unsigned>::max()) return std::nullopt;
    return static_cast<Unsigned>(n);
  }
  void missing(bool required) {
    if (required) ok_ = false;
  }

  const json& record_;
  bool ok_ = true;
};

std::optional<LessonCredit> credit_from_json(const json& record) {
  FieldReader r(record);
  if (!r.shape_ok(4)) return std::nullopt;
  LessonCredit c;
  r.text(0, "key", c.key, true);
  r.number(1, "revision", c.revision, false);
  r.text(2, "kind", c.kind, true);
  r.number(3, "at", c.at, false);
  if (!r.ok()) return std::nullopt;
  return c;
}

std::optional<SessionLearning> learning_from_json(const json& record) {
  FieldReader r(record);
  if (!r.shape_ok(24)) return std::nullopt;
  SessionLearning e;
  r.text(0, "task_description", e.task_description, true);
  r.text(1, "outcome", e.outcome, true);
  r.texts(2, "tools_used", e.tools_used, true);
  r.texts(3, "errors_encountered", e.errors_encountered, true);
  r.number(4, "duration_ms", e.duration_ms, true);
  r.text(5, "learned_pattern", e.learned_pattern, true);
  r.optional_text(6, "lesson", e.lesson);
  r.text(7, "timestamp", e.timestamp, true);
  r.failure(8, "failure_mode", e.failure_mode);
  r.number(9, "tool_count", e.tool_count, false);
  r.rating(10, "user_rating", e.user_rating);
  r.optional_number(11, "conversation_id", e.conversation_id);
  r.text(12, "id", e.id, false);
  r.number(13, "wins", e.wins, false);
  r.number(14, "losses", e.losses, false);
  r.number(15, "last_outcome_at", e.last_outcome_at, false);
  r.text(16, "status", e.status, false);
  r.texts(17, "success_commands", e.success_commands, false);
  r.number(18, "guard_kills", e.guard_kills, false);
  r.optional_text(19, "guard_kill_reason", e.guard_kill_reason);
  r.text(20, "entry_version_id", e.entry_version_id, false);
  r.optional_text(21, "previous_version_id", e.previous_version_id);
  r.optional_text(22, "promoted_by_receipt", e.promoted_by_receipt);
  if (const json* credits = r.field(23, "credits")) {
    if (!credits->is_array()) return std::nullopt;
    for (const auto& item : *credits) {
      std::optional<LessonCredit> c = credit_from_json(item);
      if (!c) return std::nullopt;
      e.credits.push_back(std::move(*c));
    }
  }
  if (!r.ok()) return std::nullopt;
  return e;
}

// A value or null, in the JSON type J.
template <class J>
J optional_value(const auto& value) {
  if (!value) return nullptr;
  return J(*value);
}

// The store in the JSON type J, every key in the order of the store's format (an ordered type
// keeps that order when written): the optional history keys only when present, the others always.
template <class J>
J learning_store_json(const LearningStore& store) {
  J entries = J::array();
  for (const auto& e : store.learnings) {
    J credits = J::array();
    for (const auto& c : e.credits)
      credits.push_back(J{{"key", c.key}, {"revision", c.revision}, {"kind", c.kind}, {"at", c.at}});
    J entry = {{"task_description", e.task_description},
               {"outcome", e.outcome},
               {"tools_used", e.tools_used},
               {"errors_encountered", e.errors_encountered},
               {"duration_ms", e.duration_ms},
               {"learned_pattern", e.learned_pattern},
               {"lesson", optional_value<J>(e.lesson)},
               {"timestamp", e.timestamp},
               {"failure_mode", e.failure_mode ? J(std::string(failure_mode_name(*e.failure_mode))) : J(nullptr)},
               {"tool_count", e.tool_count},
               {"user_rating", optional_value<J>(e.user_rating)},
               {"conversation_id", optional_value<J>(e.conversation_id)},
               {"id", e.id},
               {"wins", e.wins},
               {"losses", e.losses},
               {"last_outcome_at", e.last_outcome_at},
               {"status", e.status},
               {"success_commands", e.success_commands},
               {"guard_kills", e.guard_kills}};
    if (e.guard_kill_reason) entry["guard_kill_reason"] = *e.guard_kill_reason;
    entry["entry_version_id"] = e.entry_version_id;
    if (e.previous_version_id) entry["previous_version_id"] = *e.previous_version_id;
    if (e.promoted_by_receipt) entry["promoted_by_receipt"] = *e.promoted_by_receipt;
    entry["credits"] = std::move(credits);
    entries.push_back(std::move(entry));
  }
  J out = J::object();
  out["learnings"] = std::move(entries);
  out["max_entries"] = store.max_entries;
  return out;
}

}  // namespace

std::string_view failure_mode_name(FailureMode mode) { return kFailureModes[static_cast<size_t>(mode)]; }

std::optional<LearningStore> learning_store_from_json(const json& document,
                                                      std::vector<std::string>* unread) {
  FieldReader r(document);
  if (!r.shape_ok(2)) return std::nullopt;
  const json* learnings = r.field(0, "learnings");
  if (!learnings || !learnings->is_array()) return std::nullopt;
  LearningStore store;
  r.number(1, "max_entries", store.max_entries, true);
  if (!r.ok()) return std::nullopt;
  for (const auto& item : *learnings) {
    std::optional<SessionLearning> entry = learning_from_json(item);
    if (entry)
      store.learnings.push_back(std::move(*entry));
    else if (unread)
      unread->push_back(item.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  return store;
}

json learning_store_to_json(const LearningStore& store) { return learning_store_json<json>(store); }

std::string learning_store_text(const LearningStore& store) {
  return learning_store_json<nlohmann::ordered_json>(store).dump(-1, ' ', false,
                                                                 nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// The store the stored text holds; none when there is no text or it is not a store. The entries
// left out go to `unread`.
std::optional<LearningStore> read_stored_store(const std::optional<std::string>& text,
                                               std::vector<std::string>* unread) {
  if (!text || first_duplicate_key(*text)) return std::nullopt;
  Result<json> parsed = parse_json(*text);
  if (!parsed) return std::nullopt;
  return learning_store_from_json(*parsed, unread);
}

// Adds the texts to the account's unread row, each text once.
Status keep_unread_texts(db::Database& db, int64_t account, const std::vector<std::string>& texts) {
  json kept = json::array();
  if (std::optional<std::string> stored = db::read_setting_row(db, account, kUnreadLessonsRow)) {
    Result<json> parsed = parse_json(*stored);
    if (parsed && parsed->is_array())
      kept = std::move(*parsed);
    else
      kept.push_back(*stored);
  }
  for (const auto& t : texts)
    if (std::ranges::find(kept, json(t)) == kept.end()) kept.push_back(t);
  return db::upsert_setting(db, nullptr, account, kUnreadLessonsRow,
                            kept.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

LearningStore load_learning_store(db::Database& db, int64_t account) {
  return read_stored_store(db::get_setting(db, nullptr, account, kLearningStoreRow), nullptr)
      .value_or(LearningStore{});
}

Status change_learning_store(db::Database& db, db::SettingsKeyLocks& locks,
                             const std::function<void(LearningStore&)>& change, int64_t account) {
  // Under the row's lock, from the read to the write: the row's text is read, a document that is
  // not a store (or holds a key twice) is kept whole before the save replaces it, and the store is
  // written with its keys in the format's order.
  const db::SettingsKeyLocks::Key slot{account, std::string(kLearningStoreRow)};
  const auto held = locks.lock(slot);
  const std::optional<std::string> text = db::read_setting_row(db, account, kLearningStoreRow);
  std::vector<std::string> unread;
  std::optional<LearningStore> read = read_stored_store(text, &unread);
  if (!read && text && !text::trim(*text).empty()) unread = {*text};
  if (!unread.empty()) {
    if (Status kept = keep_unread_texts(db, account, unread); !kept) return kept;
    log::out(fmt::format("[learning] {} unreadable learning-store text(s) kept in {}", unread.size(),
                         kUnreadLessonsRow));
  }
  LearningStore store = read.value_or(LearningStore{});
  change(store);
  return db::upsert_setting(db, nullptr, account, kLearningStoreRow, learning_store_text(store));
}

float lesson_score(const SessionLearning& entry, uint64_t now_secs) {
  if (entry.status == "retired") return 0.0f;
  const float base = entry.outcome == "success" ? 1.5f : entry.outcome == "failure" ? 1.2f : 0.6f;
  float score = static_cast<float>(std::min<uint32_t>(entry.losses, 10)) * -0.1f +
                static_cast<float>(std::min<uint32_t>(entry.wins, 10)) * 0.15f + base;
  if (entry.tool_count > 0) score += 0.4f;
  if (!entry.errors_encountered.empty()) score += 0.3f;
  if (entry.duration_ms > 30000)
    score += 0.4f;
  else if (entry.duration_ms > 5000)
    score += 0.2f;
  std::string_view stamp = entry.timestamp;
  if (stamp.starts_with('+')) stamp.remove_prefix(1);
  uint64_t at = 0;
  const auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), at);
  const bool parsed = ec == std::errc() && end == stamp.data() + stamp.size() && !stamp.empty();
  const uint64_t age = !parsed ? now_secs : (at > now_secs ? 0 : now_secs - at);
  if (age < 604800) score += 0.3f;
  if (entry.user_rating == 1)
    score += 1.2f;
  else if (entry.user_rating == -1)
    score -= 0.8f;
  return score;
}

std::string new_learning_id(const std::vector<SessionLearning>& taken, uint64_t now_secs) {
  const std::string stem = "sl_" + std::to_string(now_secs) + "_";
  std::set<std::string_view> used;
  for (const auto& e : taken)
    if (e.id.starts_with(stem)) used.insert(e.id);
  for (uint64_t n = 0;; ++n)
    if (std::string id = stem + std::to_string(n); !used.contains(id)) return id;
}

}  // namespace sivo::operator_

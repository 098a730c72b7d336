#include "memory/librarian_refile.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/log.h"
#include "core/text.h"
#include "db/memory/memory_model.h"
#include "db/memory/memory_schema.h"
#include "db/memory/memory_sections.h"
#include "db/row_reading.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "memory/librarian.h"
#include "memory/memory_judge.h"
#include "server/serve_steps.h"

namespace sivo::memory {

using nlohmann::json;

namespace {

constexpr std::string_view kCursorKey = "librarian_refile_cursor";

enum HeldReason {
  kUnderRoot = 0,
  kPinned,
  kHelperSilent,
  kHelperDrops,
  kOtherTree,
  kNoSuchSection,
  kAlreadyRight,
  kSoundSection,
};
constexpr std::string_view kHeldTexts[] = {"under the person's own root",
                                           "pinned",
                                           "helper silent",
                                           "helper would drop it",
                                           "helper pointed at another tree",
                                           "no such section on the wheel",
                                           "already right",
                                           "helper disagrees, but the section is sound"};

struct ScanRow {
  int64_t id = 0;
  std::string agent, key, text;
  bool pinned = false;
  int64_t section_id = 0;
  std::string scope, name;
  std::optional<int64_t> parent_id;
  std::optional<std::string> parent_name;
};

struct Move {
  int64_t id;
  std::string key, text, from, to, because;
  bool applied = false;
};

std::optional<int64_t> parse_i64(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  try {
    size_t used = 0;
    const long long v = std::stoll(std::string(raw), &used);
    if (used != raw.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<ScanRow> scan_filed(const db::MemoryAccess& m, int64_t after, uint32_t limit) {
  std::vector<ScanRow> rows;
  auto writer = m.db.lock_database_connection();
  db::ensure_memory_sections_schema(writer);
  auto read = db::Statement::prepare(
      writer.get(),
      "SELECT m.id, COALESCE(m.agent_id, ''), COALESCE(m.key, ''), substr(COALESCE(m.value, ''), 1, 240), "
      "m.pinned, s.id, s.scope, s.name, s.parent_id, p.name FROM memory m JOIN memory_sections s ON s.id = "
      "m.section_id LEFT JOIN memory_sections p ON p.id = s.parent_id WHERE m.user_id = ?1 AND m.id > ?2 "
      "ORDER "
      "BY m.id LIMIT ?3");
  if (!read) return rows;
  read->bind(1, m.current_account()).bind(2, after).bind(3, int64_t{limit});
  db::each_row(*read, [&](const db::Statement& row) {
    ScanRow r;
    r.id = row.column_int64(0);
    r.agent = row.column_text(1);
    r.key = row.column_text(2);
    r.text = row.column_text(3);
    r.pinned = row.column_int64(4) != 0;
    r.section_id = row.column_int64(5);
    r.scope = row.column_text(6);
    r.name = row.column_text(7);
    if (!row.column_is_null(8)) r.parent_id = row.column_int64(8);
    if (!row.column_is_null(9)) r.parent_name = row.column_text(9);
    rows.push_back(std::move(r));
  });
  return rows;
}

std::vector<std::string> section_names(const db::MemoryAccess& m, const std::string& scope) {
  std::vector<std::string> names;
  auto writer = m.db.lock_database_connection();
  auto read = db::Statement::prepare(
      writer.get(), "SELECT name FROM memory_sections WHERE user_id = ?1 AND scope = ?2 ORDER BY name");
  if (!read) return names;
  read->bind(1, m.current_account()).bind(2, std::string_view(scope));
  db::each_row(*read, [&](const db::Statement& row) { names.push_back(row.column_text(0)); });
  return names;
}

bool alnum_ascii_or_wide(unsigned char c) { return c >= 0x80 || std::isalnum(c); }

std::string refile_report(bool dry, size_t scanned, const std::vector<Move>& moves,
                          const std::map<std::string, uint32_t>& held, int64_t next_after) {
  std::string r =
      fmt::format("Sivo-Librarian re-file ({}): {} looked at, {} {}\n", dry ? "dry run" : "applied", scanned,
                  moves.size(), dry ? "would move" : "moved");
  for (const Move& mv : moves)
    r += fmt::format("  #{} {}\n      {} -> {}\n      \"{}\"\n      {}\n", mv.id, mv.key, mv.from, mv.to,
                     text::utf8_prefix_chars(mv.text, 110), mv.because);
  if (!held.empty()) {
    std::vector<std::string> parts;
    for (const auto& [reason, count] : held) parts.push_back(fmt::format("{} {}", reason, count));
    r += fmt::format("  left alone: {}\n", fmt::join(parts, ", "));
  }
  r += next_after == 0 ? std::string("  reached the end of the store\n")
                       : fmt::format("  next batch: after={}\n", next_after);
  return r;
}

json refile_answer(bool dry, size_t scanned, const std::vector<Move>& moves,
                   const std::map<std::string, uint32_t>& held, int64_t next_after) {
  json list = json::array();
  uint32_t moved = 0;
  for (const Move& mv : moves) {
    moved += mv.applied ? 1 : 0;
    list.push_back({{"id", mv.id},
                    {"key", mv.key},
                    {"text", mv.text},
                    {"from", mv.from},
                    {"to", mv.to},
                    {"because", mv.because},
                    {"applied", mv.applied}});
  }
  json held_json = json::object();
  for (const auto& [reason, count] : held) held_json[reason] = count;
  return json{{"dry_run", dry},
              {"scanned", scanned},
              {"moved", moved},
              {"would_move", moves.size()},
              {"next_after", next_after},
              {"moves", std::move(list)},
              {"held", std::move(held_json)},
              {"report", refile_report(dry, scanned, moves, held, next_after)}};
}

}  // namespace

std::optional<std::string> find_welded_prefix(std::string_view name_in,
                                              const std::vector<std::string>& names) {
  const std::string_view name = text::trim(name_in);
  if (text::char_count(name) < 8) return std::nullopt;
  std::optional<std::string> best;
  for (const std::string& other_raw : names) {
    const std::string_view other = text::trim(other_raw);
    if (other == name || text::char_count(other) < 4 || !name.starts_with(other)) continue;
    const std::string_view rest = name.substr(other.size());
    if (text::char_count(rest) < 4 || !alnum_ascii_or_wide(static_cast<unsigned char>(rest.front())))
      continue;
    if (!best || other.size() > best->size()) best = std::string(other);
  }
  if (!best) return std::nullopt;
  return fmt::format("\"{}\" welded onto \"{}\"", *best, name.substr(best->size()));
}

std::optional<std::pair<int64_t, std::string>> find_section_by_path(const db::MemoryAccess& m,
                                                                    std::string_view scope_in,
                                                                    const std::vector<std::string>& parts) {
  if (parts.empty()) return std::nullopt;
  std::string scope(text::trim(scope_in));
  if (scope.empty()) scope = "general";
  auto writer = m.db.lock_database_connection();
  db::ensure_memory_sections_schema(writer);
  std::optional<int64_t> at;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto read =
        db::Statement::prepare(writer.get(),
                               "SELECT id FROM memory_sections WHERE user_id = ?1 AND scope = ?2 AND name "
                               "= ?3 AND (?4 = 0 OR parent_id = ?5) LIMIT 1");
    if (!read) return std::nullopt;
    read->bind(1, m.current_account())
        .bind(2, std::string_view(scope))
        .bind(3, std::string_view(parts[i]))
        .bind(4, int64_t{i == 0 ? 0 : 1})
        .bind(5, at.value_or(0));
    auto row = read->step();
    if (!row || !*row) return std::nullopt;
    at = read->column_int64(0);
  }
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "/" : "") + parts[i];
  return std::make_pair(*at, joined);
}

json refile_memories(const LibrarianServices& s, const RefileRequest& req) {
  const bool dry = !req.apply;
  const db::MemoryAccess m = s.access();
  if (!server::librarian_enabled(*s.env)) return refile_answer(dry, 0, {}, {}, 0);
  int64_t after = 0;
  if (req.after) {
    after = *req.after;
  } else if (auto stored = db::get_setting(s.db, s.ctx, kOwnerAccountId, kCursorKey)) {
    after = parse_i64(*stored).value_or(0);
  }
  const uint32_t limit = std::clamp<uint32_t>(req.limit, 1, kRefileBatch);
  const std::vector<ScanRow> rows = scan_filed(m, after, limit);
  if (rows.empty()) return refile_answer(dry, 0, {}, {}, 0);
  const int64_t next_after = rows.size() == limit ? rows.back().id : 0;

  // The person's root: only looked up in a dry run (-1 when missing), made when applying.
  std::optional<int64_t> root;
  if (dry) {
    auto found = find_section_by_path(m, "general", {"user"});
    root = found ? found->first : -1;
  } else if (auto made = db::ensure_user_memory_section(m)) {
    root = *made;
  }
  std::map<std::string, std::vector<std::string>> names;
  for (const ScanRow& r : rows)
    if (!names.contains(r.scope)) names[r.scope] = section_names(m, r.scope);

  std::vector<Move> moves;
  std::map<std::string, uint32_t> held;
  auto hold = [&](int reason) { ++held[std::string(kHeldTexts[reason])]; };
  for (const ScanRow& r : rows) {
    const auto& scope_names = names[r.scope];
    const std::optional<std::string> welded = find_welded_prefix(r.name, scope_names);
    const bool sound_parent = r.parent_id && r.parent_name && !r.parent_name->empty() &&
                              !find_welded_prefix(*r.parent_name, scope_names);
    std::optional<std::pair<int64_t, std::string>> target;  // section id and path
    std::string to_scope = r.scope;
    std::string because;
    if (db::is_durable_memory_key(r.key)) {
      if (!root) {
        hold(kNoSuchSection);
        continue;
      }
      if (r.section_id == *root) {
        hold(kAlreadyRight);
        continue;
      }
      target = std::make_pair(*root, std::string("user"));
      to_scope = "general";
      because = "a fact about the person files under the person";
    } else if (root && (r.section_id == *root || (r.parent_id && *r.parent_id == *root))) {
      hold(kUnderRoot);
      continue;
    } else if (r.pinned) {
      hold(kPinned);
      continue;
    } else {
      // The judge's candidate, or the reason there is none.
      int reason = kHelperSilent;
      std::optional<std::pair<int64_t, std::string>> candidate;
      std::optional<MemoryJudgment> j;
      // A judge measured as not earning its place is not asked: the fixed rules decide.
      const std::optional<std::string> measured =
          s.measured_judge_note ? s.measured_judge_note() : std::nullopt;
      if (measured) {
        log::out("[helpers] the memory judge was not asked: " + *measured);
      } else if (auto answer =
                     ask_memory_judge(s, build_memory_judge_prompt(m, r.agent, r.text), kRefileJudgeTokens)) {
        j = parse_memory_judgment(*answer, r.agent);
      }
      if (!j) {
        reason = kHelperSilent;
      } else if (!j->keep) {
        reason = kHelperDrops;
      } else if (!j->section || text::trim(*j->section).empty()) {
        reason = kHelperSilent;
      } else if (resolve_judged_scope(r.agent, j->scope.value_or("")) != r.scope) {
        reason = kOtherTree;
      } else {
        const auto parts = db::parse_memory_section_path(*j->section);
        auto found = parts.empty() ? std::nullopt : find_section_by_path(m, r.scope, parts);
        if (!found || find_welded_prefix(parts.back(), scope_names)) {
          reason = kNoSuchSection;
        } else if (found->first == r.section_id) {
          reason = kAlreadyRight;
        } else {
          candidate = found;
        }
      }
      if (welded && candidate) {
        target = candidate;
        because = "its section is " + *welded + ", and the helper names one the wheel has";
      } else if (welded && sound_parent) {
        target = std::make_pair(*r.parent_id, *r.parent_name);
        because = "its section is " + *welded + ", so it falls back to the sound section above it";
      } else {
        hold(!welded && candidate ? kSoundSection : reason);
        continue;
      }
    }
    Move mv{r.id,
            r.key,
            r.text,
            r.scope + "/" + (r.parent_name && r.parent_id ? *r.parent_name + "/" + r.name : r.name),
            to_scope + "/" + target->second,
            because};
    if (!dry && db::set_memory_section(m, r.id, target->first)) {
      record_librarian_pair(s.db, r.text, r.scope, target->second);
      mv.applied = true;
    }
    moves.push_back(std::move(mv));
  }
  json answer = refile_answer(dry, rows.size(), moves, held, next_after);
  if (!dry) {
    (void)db::upsert_setting(s.db, s.ctx, kOwnerAccountId, kCursorKey, std::to_string(next_after));
    // The log gets the counts alone: the report names memories and quotes their words.
    const std::string report = answer["report"].get<std::string>();
    log::out(report.substr(0, report.find('\n')));
  }
  return answer;
}

json rescope_memories(const LibrarianServices& s, bool apply) {
  const db::MemoryAccess m = s.access();
  const int64_t account = m.current_account();
  json rows = json::array();
  std::vector<int64_t> mismatched;
  {
    auto writer = s.db.lock_database_connection();
    db::ensure_memory_sections_schema(writer);
    auto read = db::Statement::prepare(
        writer.get(),
        "SELECT m.id, COALESCE(m.agent_id, ''), COALESCE(m.key, ''), substr(COALESCE(m.value, ''), 1, 90), "
        "COALESCE(s.name, ''), COALESCE(s.scope, ''), COALESCE(m.type, '') FROM memory m JOIN "
        "memory_sections s "
        "ON s.id = m.section_id WHERE m.user_id = ?1 ORDER BY m.id");
    if (read) {
      read->bind(1, account);
      while (true) {
        auto row = read->step();
        if (!row || !*row) break;
        const std::string agent = read->column_text(1);
        const std::string section_scope = read->column_text(5);
        const std::string area = db::normalize_memory_type(read->column_text(6));
        const bool scope_is_general = text::ascii_lower(section_scope) == "general";
        if ((area == "lessons" || area == "solutions") && !scope_is_general) continue;
        const std::string belongs = db::normalize_memory_scope(agent);
        if (text::ascii_lower(belongs) == text::ascii_lower(section_scope)) continue;
        mismatched.push_back(read->column_int64(0));
        rows.push_back({{"id", read->column_int64(0)},
                        {"agent", agent},
                        {"key", read->column_text(2)},
                        {"preview", read->column_text(3)},
                        {"was_on", section_scope + "/" + read->column_text(4)},
                        {"belongs_in", belongs}});
      }
    }
  }
  uint32_t unfiled = 0;
  if (apply) {
    auto writer = s.db.lock_database_connection();
    auto clear = db::Statement::prepare(writer.get(),
                                        "UPDATE memory SET section_id = NULL WHERE id = ?1 AND user_id = ?2");
    for (const int64_t id : mismatched) {
      if (!clear) break;
      clear->reset();
      clear->bind(1, id).bind(2, account);
      if (clear->run()) ++unfiled;
    }
  }
  return json{{"dry", !apply}, {"found", mismatched.size()}, {"unfiled", unfiled}, {"rows", std::move(rows)}};
}

}  // namespace sivo::memory

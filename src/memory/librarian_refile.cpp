#include "memory/librarian_refile.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/log.h"
#include "core/text.h"
#include "db/memory/memory_filing.h"
#include "db/memory/memory_model.h"
#include "db/memory/memory_sections.h"
#include "db/settings_store.h"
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
  const std::optional<int64_t> at = db::find_section_at_path(m, scope, parts);
  if (!at) return std::nullopt;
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
  const std::vector<db::FiledMemory> rows = db::list_filed_memories(m, after, limit);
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
  for (const db::FiledMemory& r : rows)
    if (!names.contains(r.scope)) names[r.scope] = db::list_section_names(m, r.scope);

  std::vector<Move> moves;
  std::map<std::string, uint32_t> held;
  auto hold = [&](int reason) { ++held[std::string(kHeldTexts[reason])]; };
  for (const db::FiledMemory& r : rows) {
    const auto& scope_names = names[r.scope];
    const std::optional<std::string> welded = find_welded_prefix(r.name, scope_names);
    const bool sound_parent = r.parent_id && r.parent_name && !r.parent_name->empty() &&
                              !find_welded_prefix(*r.parent_name, scope_names);
    std::optional<std::pair<int64_t, std::string>> target;  // section id and path
    std::string to_scope = r.scope;
    std::string because;
    // Every memory of the batch is put to the judge, one at a time; a judge measured as not
    // earning its place is not asked, and the fixed rules decide.
    std::optional<MemoryJudgment> j;
    const std::optional<std::string> measured = s.measured_judge_note ? s.measured_judge_note() : std::nullopt;
    if (measured) {
      log::out("[helpers] the memory judge was not asked: " + *measured);
    } else if (auto answer = ask_memory_judge(s, build_memory_judge_prompt(m, r.agent, r.text), kRefileJudgeTokens)) {
      j = parse_memory_judgment(text::trim(*answer), r.agent);
    }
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
  json rows = json::array();
  std::vector<int64_t> mismatched;
  for (const db::SectionedMemory& row : db::list_sectioned_memories(m)) {
    const std::string area = db::normalize_memory_type(row.type);
    const bool scope_is_general = text::ascii_lower(row.section_scope) == "general";
    if ((area == "lessons" || area == "solutions") && !scope_is_general) continue;
    const std::string belongs = db::normalize_memory_scope(row.agent);
    if (text::ascii_lower(belongs) == text::ascii_lower(row.section_scope)) continue;
    mismatched.push_back(row.id);
    rows.push_back({{"id", row.id},
                    {"agent", row.agent},
                    {"key", row.key},
                    {"preview", row.preview},
                    {"was_on", row.section_scope + "/" + row.section_name},
                    {"belongs_in", belongs}});
  }
  const uint32_t unfiled = apply ? db::unfile_memories(m, mismatched) : 0;
  return json{{"dry", !apply}, {"found", mismatched.size()}, {"unfiled", unfiled}, {"rows", std::move(rows)}};
}

}  // namespace sivo::memory

#include "memory/inbox_triage.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "chat/reply/compare_text.h"
#include "core/log.h"
#include "core/text.h"
#include "db/memory/memory_embeddings.h"
#include "db/memory/memory_entries.h"
#include "db/memory/memory_filing.h"
#include "db/memory/memory_inbox.h"
#include "db/memory/memory_model.h"
#include "db/memory/memory_sections.h"
#include "files/text/text_scans.h"
#include "memory/librarian.h"
#include "server/serve_steps.h"

namespace sivo::memory {

using nlohmann::json;

namespace {

std::string normalized_words(std::string_view content) {
  return text::to_lower(text::collapse_white_space(content));
}

// Writes the judged wording over the kept memory, keeps the item's own words beside it and embeds
// the new wording.
void abstract_kept_memory(const LibrarianServices& s, int64_t memory_id, int64_t item_id,
                          const std::string& judged, std::string_view content) {
  const std::string value = db::truncate_utf8_bytes(judged, db::kMemoryValueMaxBytes);
  const std::string verbatim = db::truncate_utf8_bytes(text::trim(content), db::kMemoryValueMaxBytes);
  if (auto written = db::rewrite_memory_wording(s.db, memory_id, value, verbatim); !written) {
    log::out("[Memory] kept the raw words, could not abstract: " + written.error().message);
    return;
  }
  db::insert_memory_embedding(s.access(), kOwnerAccountId, "global", memory_id,
                              "inbox_" + std::to_string(item_id), value);
}

// Files a kept memory under an existing top-level section of the judged scope (and its
// sub-section, created when needed); never a new top-level section.
void file_kept_memory(const LibrarianServices& s, int64_t memory_id, const MemoryJudgment& j) {
  if (!j.scope || !j.section) return;
  const std::vector<std::string> parts = db::parse_memory_section_path(*j.section);
  if (parts.empty()) return;
  const db::MemoryAccess m = s.access();
  auto wheel = db::load_memory_wheel(m, *j.scope);
  if (!wheel || !wheel->contains("sections")) return;
  const std::vector<std::string> known = files::lowercase_names((*wheel)["sections"]);
  if (std::ranges::find(known, parts[0]) == known.end()) return;
  auto section = db::ensure_memory_section(m, *j.scope, parts[0], std::nullopt);
  if (!section) return;
  int64_t target = *section;
  if (parts.size() > 1)
    if (auto sub = db::ensure_memory_section(m, *j.scope, parts[1], *section)) target = *sub;
  (void)db::set_memory_section(m, memory_id, target);
}

}  // namespace

bool is_inbox_chatter(std::string_view content) {
  const std::string t = normalized_words(content);
  return text::char_count(t) < 8 || t.starts_with("what is ") || t.starts_with("what colour") ||
         t.starts_with("show me ") || t.find("reply with exactly") != std::string::npos ||
         (t.starts_with("[") && t.find(']') != std::string::npos);
}

std::optional<uint32_t> judged_lease_days(const MemoryJudgment& j) {
  const uint32_t area_default = db::memory_lease_days(j.area.value_or("facts"), false, false).value_or(365);
  switch (j.life) {
    case MemoryLife::forever:
    case MemoryLife::until_superseded:
      return std::nullopt;
    case MemoryLife::fades:
      return std::min(j.ttl_days.value_or(area_default), kLongestLeaseDays);
    case MemoryLife::unspecified:
      break;
  }
  return area_default;
}

InboxTriageCounts triage_memory_inbox(const LibrarianServices& s) {
  InboxTriageCounts counts;
  const db::MemoryAccess m = s.access();
  for (const json& item : db::list_pending_inbox_items(s.db, kTriageItems, /*unjudged_only=*/true)) {
    const int64_t id = item.value("id", int64_t{0});
    const std::string content = item.value("content", std::string());
    const std::string source =
        item.contains("source") && item["source"].is_string() ? item["source"].get<std::string>() : "user";
    const bool has_media = item.contains("media_path") && item["media_path"].is_string() &&
                           !item["media_path"].get<std::string>().empty();

    std::optional<MemoryJudgment> judgment;
    if (auto answer = ask_memory_judge(s, build_memory_judge_prompt(m, source, content), kTriageJudgeTokens))
      judgment = parse_memory_judgment(*answer, source);

    if (judgment && (judgment->keep || has_media)) {
      auto kept = db::resolve_inbox_item(m, id, true);
      if (!kept || !*kept) continue;
      ++counts.kept;
      const int64_t memory_id = **kept;
      if (judgment->text) abstract_kept_memory(s, memory_id, id, *judgment->text, content);
      db::apply_memory_lease(s.db, memory_id, judged_lease_days(*judgment));
      file_kept_memory(s, memory_id, *judgment);
      continue;
    }
    if (judgment) {
      // The user's own items that the judge would not keep wait for the user.
      const std::string who = text::ascii_lower(text::trim(source));
      if (who.empty() || who == "user") {
        // Judged once: the item waits for the user and is not put to the judge again.
        db::mark_inbox_item_judged(s.db, id);
      } else if (db::resolve_inbox_item(m, id, false)) {
        ++counts.dropped;
      }
      continue;
    }
    const bool chatter = is_inbox_chatter(content);
    const bool keep = has_media || (!chatter && chat::count_words(normalized_words(content)) >= 6);
    if (keep) {
      if (auto kept = db::resolve_inbox_item(m, id, true); kept && *kept) ++counts.kept;
    } else if (chatter) {
      if (db::resolve_inbox_item(m, id, false)) ++counts.dropped;
    }
  }
  return counts;
}

uint32_t split_crowded_section(const LibrarianServices& s) {
  if (!server::librarian_enabled(*s.env)) return 0;
  const db::MemoryAccess m = s.access();
  const std::optional<db::CrowdedSection> crowded = db::find_crowded_section(m, kCrowdedSection);
  if (!crowded) return 0;
  const int64_t section_id = crowded->id;
  const std::string& scope = crowded->scope;
  const std::string& name = crowded->name;
  const std::vector<db::SectionEntryPreview>& shown = crowded->newest;
  if (shown.size() < 6) return 0;
  std::string lines;
  for (const auto& e : shown) lines += fmt::format("{}: {} \xE2\x80\x94 {}\n", e.id, e.key, e.prefix);
  const std::string prompt = "You are the memory librarian. The section \"" + name + "\" (" + scope +
                             ") has too many memories \xE2\x80\x94 split them into 2-5 SUB-CATEGORIES.\n"
                             "Rules: sub-category = short lowercase name (1-2 words) describing a natural "
                             "GROUP (e.g. web apps, rust, ui "
                             "fixes, verification) \xE2\x80\x94 NEVER a memory's key, NEVER a sentence. "
                             "Reuse the same sub-category for "
                             "similar memories.\n"
                             "Reply with ONLY a JSON array like [{\"id\": 12, \"sub\": \"web apps\"}].\n"
                             "Memories:\n" +
                             lines + "JSON:";
  const std::optional<std::string> answer = ask_main_lane(s, prompt, kSplitReplyTokens, s.split_limit);
  if (!answer) return 0;
  uint32_t split = 0;
  for (const json& object : scan_json_objects(*answer)) {
    auto id_it = object.find("id");
    if (id_it == object.end() || !id_it->is_number_integer()) continue;
    const int64_t id = id_it->get<int64_t>();
    auto entry = std::find_if(shown.begin(), shown.end(),
                              [id](const db::SectionEntryPreview& e) { return e.id == id; });
    if (entry == shown.end()) continue;
    auto sub_it = object.find("sub");
    const auto parts = db::parse_memory_section_path(
        sub_it != object.end() && sub_it->is_string() ? sub_it->get<std::string>() : "");
    const std::string sub = parts.empty() ? std::string() : parts.back();
    if (sub.empty() || sub == name || sub == scope) continue;
    auto target = db::ensure_memory_section(m, scope, sub, section_id);
    if (!target || !db::set_memory_section(m, id, *target)) continue;
    record_librarian_pair(s.db, entry->prefix, scope, name + "/" + sub);
    ++split;
  }
  if (split > 0)
    log::out(fmt::format("[Sivo-Librarian] split {} memories of \"{}\" into sub-sections", split, name));
  return split;
}

LibrarianRunCounts run_librarian_jobs(const LibrarianServices& s) {
  LibrarianRunCounts c;
  const InboxTriageCounts triage = triage_memory_inbox(s);
  c.inbox_kept = triage.kept;
  c.inbox_dropped = triage.dropped;
  c.filed = run_memory_librarian(s);
  if (c.filed <= 3) c.split = split_crowded_section(s);
  return c;
}

}  // namespace sivo::memory

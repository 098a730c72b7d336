#include "background/auto_dream.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "db/memory/memory_sections.h"
#include "db/settings_store.h"
#include "db/statement.h"

namespace sivo::background {
namespace {

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  uint64_t n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

std::string field(const nlohmann::json& entry, const char* name, const char* fallback) {
  auto it = entry.find(name);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

constexpr const char* kSystem =
    "You are a precise memory consolidation agent. Output only structured action lines.";
constexpr const char* kPrompt =
    "You are a memory consolidation agent. Review these user memories and identify:\n"
    "1. DUPLICATES — entries saying the same thing (output: MERGE <id1> <id2> into one)\n"
    "2. CONTRADICTIONS — entries that conflict (output: KEEP <id> DELETE <id>)\n"
    "3. OUTDATED — entries that seem stale or no longer relevant (output: DELETE <id>)\n"
    "4. MERGE CANDIDATES — related entries that could be combined (output: MERGE <id1> <id2> ... as: <merged "
    "text>)\n\nRespond ONLY with action lines, one per line. If no changes needed, respond with: NO_CHANGES\n"
    "Do NOT delete PINNED entries.\n\nCurrent memories:\n";
// Room for an action line about each of the hundred listed entries.
constexpr uint32_t kReplyTokens = 2048;

}  // namespace

AutoDreamOutcome run_auto_dream(db::Database& db, const RequestContext& ctx, const Clock& clock,
                                bool chat_slot_free, const AutoDreamAsk& ask) {
  if (!chat_slot_free) return {};
  const int64_t now_unix = unix_seconds(clock.system_now());
  const int64_t last = static_cast<int64_t>(
      parse_unsigned(db::read_setting_row(db, kOwnerAccountId, "last_dream_consolidation").value_or(""))
          .value_or(0));
  if (now_unix - last < kAutoDreamGapSeconds) return {};
  const auto sessions =
      parse_unsigned(db::read_setting_row(db, kOwnerAccountId, "sessions_since_consolidation").value_or(""));
  if (!sessions || *sessions < kAutoDreamSessions) return {};
  log::out(fmt::format("[AutoDream] Starting memory consolidation ({} hours, {} sessions since last)",
                       (now_unix - last) / 3600, *sessions));

  const db::MemoryAccess m{.db = db, .ctx = &ctx, .clock = &clock};
  auto loaded =
      db::load_memory_wheel_branch(m, m.current_account(), std::nullopt, std::nullopt, std::nullopt, 1000);
  if (!loaded) {
    log::out("[AutoDream] Failed to load memories: " + loaded.error().message);
    return {};
  }
  AutoDreamOutcome outcome{true, 0};
  if (!loaded->empty()) {
    // Only the numbers shown to the model can be acted on.
    const size_t shown = std::min(loaded->size(), kAutoDreamListed);
    std::string list;
    for (size_t i = 0; i < shown; ++i) {
      const auto& e = (*loaded)[i];
      list += fmt::format("{}. [{}]{} {}: {}\n", i + 1, field(e, "area", "facts"),
                          e.value("pinned", false) ? " [PINNED]" : "", field(e, "key", "?"),
                          field(e, "value", ""));
    }
    if (loaded->size() > shown) list += "... (truncated)\n";
    auto reply = ask(kSystem, kPrompt + list, kReplyTokens);
    if (!reply) {
      log::out("[AutoDream] All LLM backends failed: " + reply.error().message);
      return {};
    }
    if (reply->find("NO_CHANGES") != std::string::npos) {
      log::out("[AutoDream] No consolidation needed");
    } else {
      auto writer = db.lock_database_connection();
      auto del = db::Statement::prepare(writer.get(),
                                        "DELETE FROM memory WHERE id = ?1 AND user_id = ?2 AND pinned = 0");
      for (std::string_view line : text::split_lines(*reply)) {
        const std::string_view trimmed = text::trim(line);
        if (!trimmed.starts_with("DELETE")) continue;
        const auto words = text::split_whitespace(trimmed);
        if (words.size() < 2) continue;
        const auto n = parse_unsigned(words[1]);
        if (!n || *n < 1 || *n > shown) continue;
        const auto& entry = (*loaded)[*n - 1];
        // A pinned entry is the person's to keep; one without a key is not one the list could name.
        if (entry.value("pinned", false) || field(entry, "key", "").empty() || !entry.contains("id") ||
            !entry["id"].is_number_integer())
          continue;
        if (!del) break;
        del->reset();
        del->bind(1, entry["id"].get<int64_t>()).bind(2, m.current_account());
        if (del->run() && del->changes() > 0) ++outcome.deleted;
      }
      log::out(fmt::format("[AutoDream] Consolidation complete: deleted {} entries", outcome.deleted));
    }
  }
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "last_dream_consolidation",
                           std::to_string(now_unix));
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "sessions_since_consolidation", "0");
  return outcome;
}

}  // namespace sivo::background

#include "operator/run_gates/chat_priority.h"

#include <charconv>
#include <string>

#include "core/request_context.h"
#include "core/text.h"
#include "db/settings_store.h"

namespace sivo::operator_::run_gates {

namespace {

constexpr const char* kPending = "operator_chat_priority_pending";
constexpr const char* kUntil = "operator_chat_priority_until_ms";

std::optional<int64_t> stored_deadline(db::Database& db, int64_t account_id) {
  const auto raw = db::read_setting_row(db, db::settings_owner_id(account_id, kUntil), kUntil);
  if (!raw) return std::nullopt;
  const std::string_view text = text::trim(*raw);
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() ||
      value > static_cast<uint64_t>(INT64_MAX))
    return std::nullopt;
  return static_cast<int64_t>(value);
}

void clear(db::Database& db, int64_t account_id) {
  RequestContext ctx;
  ctx.account_id = account_id;
  (void)db::upsert_setting(db, &ctx, account_id, kPending, "false");
  (void)db::upsert_setting(db, &ctx, account_id, kUntil, "0");
}

}  // namespace

std::optional<int64_t> chat_priority_deadline(db::Database& db, int64_t account_id, int64_t now_ms) {
  const auto pending = db::read_setting_row(db, db::settings_owner_id(account_id, kPending), kPending);
  if (!pending) return std::nullopt;
  const std::string_view word = text::trim(*pending);
  if (word != "1" && word != "true" && word != "yes" && word != "on") return std::nullopt;
  const auto deadline = stored_deadline(db, account_id);
  if (deadline && now_ms < *deadline) return deadline;
  clear(db, account_id);
  return std::nullopt;
}

bool finish_chat_priority_pause(db::Database& db, int64_t account_id, int64_t deadline_ms) {
  const auto stored = stored_deadline(db, account_id);
  if (stored && *stored > deadline_ms) return false;
  clear(db, account_id);
  return true;
}

}  // namespace sivo::operator_::run_gates

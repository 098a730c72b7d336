#include "chat/state/chat_time_limits.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/env_table.h"
#include "core/log.h"

namespace sivo::chat {
namespace {

uint64_t now_unix_ms(const Clock& clock) {
  const int64_t ms = unix_millis(clock.system_now());
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace

void stamp_chat_work(ChatActivityStamps& stamps, const Clock& clock) {
  stamps.work_ms.store(now_unix_ms(clock), std::memory_order_relaxed);
}

uint64_t stale_request_ttl_secs(const Env& env) {
  return static_cast<uint64_t>(env::integer(env, "SIVO_CHAT_STALE_REQUEST_TTL_SECS"));
}

uint64_t read_chat_reply_budget_secs(const Env& env) {
  return static_cast<uint64_t>(env::integer(env, "SIVO_CHAT_REPLY_BUDGET_SECS"));
}

std::optional<std::string> check_stale_chat_request(std::optional<uint64_t> queued_at_ms,
                                                    const ChatActivityStamps& stamps, const Clock& clock,
                                                    const Env& env) {
  if (!queued_at_ms) return std::nullopt;
  const uint64_t now = now_unix_ms(clock);
  const uint64_t waited = now > *queued_at_ms ? now - *queued_at_ms : 0;
  const uint64_t age = (waited + 999) / 1000;
  const uint64_t limit = stale_request_ttl_secs(env);
  if (age <= limit) return std::nullopt;

  // A long wait is stale only when the app itself was not running meanwhile: any sign of life after
  // the request was queued means it waited behind work, and the person still wants the answer.
  if (*queued_at_ms < stamps.work_ms.load(std::memory_order_relaxed)) {
    log::out(fmt::format("[Chat] request waited {}s but the app kept working — queued, not stale; answering",
                         age));
    return std::nullopt;
  }
  if (*queued_at_ms < stamps.lane_loading_ms.load(std::memory_order_relaxed)) {
    log::out(fmt::format("[Chat] request waited {}s while an engine lane was loading — not stale; answering",
                         age));
    return std::nullopt;
  }
  if (*queued_at_ms < stamps.watchdog_tick_ms.load(std::memory_order_relaxed)) {
    log::out(fmt::format("[Chat] request waited {}s but the app never stopped running — not stale; answering",
                         age));
    return std::nullopt;
  }
  return fmt::format(
      "{} (queued for {}s; limit {}s)",
      "That request timed out while the app was asleep before it reached the model. Please send it "
      "again.",
      age, limit);
}

}  // namespace sivo::chat

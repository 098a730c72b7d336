#include "background/reminder_delivery.h"

#include <fmt/format.h>

#include <algorithm>

#include "background/proactive_delivery.h"
#include "core/env.h"
#include "core/log.h"
#include "db/stores/reminders.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "server/presence.h"

namespace sivo::background {

namespace {

// The wait before the next round: the power-saving gap while the device saves power, the same
// figure the proactive configuration route reports; otherwise SIVO_REMINDER_POLL_MS
// (kReminderRoundGap by default).
std::chrono::milliseconds reminder_gap(const server::AppState& state, server::TaskScope& scope) {
  const Env& env = *state.auth.env;
  const auto now = static_cast<uint64_t>(std::max<int64_t>(unix_seconds(scope.clock().system_now()), 0));
  const std::chrono::seconds policy = server::reminder_round_gap(server::current_presence(state.presence.snapshot(), env, now));
  if (policy > kReminderRoundGap) return policy;
  return std::chrono::milliseconds(env::clamped_int(
      env, "SIVO_REMINDER_POLL_MS", std::chrono::duration_cast<std::chrono::milliseconds>(kReminderRoundGap).count(),
      50, 600000));
}

}  // namespace

boost::asio::awaitable<int> deliver_due_reminders(std::shared_ptr<server::AppState> state,
                                                  server::TaskScope& scope) {
  const std::shared_ptr<db::Database> db = state->database;
  if (!db) co_return 0;
  const int64_t owner = scope.owner();
  const int64_t now = unix_seconds(scope.clock().system_now());
  auto read = [db, owner, now] { return db::read_due_reminders(*db, owner, now, kRemindersPerRound); };
  auto due = co_await server::run_blocking_work(*state, std::move(read));
  // A failing read counts as none.
  if (!due) co_return 0;
  int delivered = 0;
  for (const db::DueReminder& reminder : *due) {
    if (scope.cancelled()) break;
    const int64_t id = reminder.id;
    ProactiveCandidate candidate{"⏰ " + reminder.text, "", "reminder-" + std::to_string(id),
                                 ProactiveKind::reminder, 3};
    // Delivered first, marked fired after: a delivery that reached no page leaves the reminder
    // due for the next round instead of losing it.
    if (!deliver_proactive_message(*state, owner, candidate, candidate.text,
                                   unix_millis(scope.clock().system_now()))) {
      log::err(fmt::format("[Sivo/Alive] reminder #{} reached no page; it stays due", id));
      continue;
    }
    auto mark = [db, id] { return db::claim_reminder(*db, id); };
    auto marked = co_await server::run_blocking_work(*state, std::move(mark));
    if (!marked || !*marked)
      log::err(fmt::format("[Sivo/Alive] reminder #{} was delivered but could not be marked fired{}", id,
                           marked ? "" : ": " + marked.error().message));
    log::out(fmt::format("[Sivo/Alive] reminder fired #{}: {}", id, reminder.text));
    ++delivered;
  }
  co_return delivered;
}

boost::asio::awaitable<void> run_reminder_delivery(std::shared_ptr<server::AppState> state,
                                                   server::TaskScope& scope) {
  while (true) {
    const auto gap = reminder_gap(*state, scope);
    const bool go_on = co_await scope.sleep(gap);
    if (!go_on) co_return;
    if (ui_listener_count(*state) == 0) continue;
    co_await deliver_due_reminders(state, scope);
  }
}

}  // namespace sivo::background

// Reminder delivery: fires the task owner's due reminders as proactive messages while a page of
// the UI listens on the push channel. A reminder is claimed (marked fired) before it is delivered,
// so two deliveries of one reminder cannot happen and a failed claim delivers nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "server/task_runner.h"

namespace sivo::background {

// Between rounds; a node without a reported interaction policy never uses the power-saving gap.
inline constexpr std::chrono::seconds kReminderRoundGap{20};
// Reminders fired per round at most.
inline constexpr int kRemindersPerRound = 20;

// One round: the owner's due reminders, oldest due first, each claimed, delivered and logged.
// Returns how many were delivered.
boost::asio::awaitable<int> deliver_due_reminders(std::shared_ptr<server::AppState> state,
                                                  server::TaskScope& scope);

// The task body: rounds every SIVO_REMINDER_POLL_MS (kReminderRoundGap by default) while UI listeners are connected, until cancelled.
boost::asio::awaitable<void> run_reminder_delivery(std::shared_ptr<server::AppState> state,
                                                   server::TaskScope& scope);

}  // namespace sivo::background

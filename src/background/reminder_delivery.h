// Reminder delivery: fires the task owner's due reminders as proactive messages while a page of
// the UI listens on the push channel. A reminder is marked fired only once its delivery reached a
// listener, so a delivery that reached nobody leaves it due for the next round.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "server/task_runner.h"

namespace sivo::background {

// Between rounds while the device is not saving power (server::reminder_round_gap gives the
// power-saving gap).
inline constexpr std::chrono::seconds kReminderRoundGap{20};
// Reminders fired per round at most.
inline constexpr int kRemindersPerRound = 20;

// One round: the owner's due reminders, oldest due first, each delivered, marked fired and logged.
// Returns how many were delivered.
boost::asio::awaitable<int> deliver_due_reminders(std::shared_ptr<server::AppState> state,
                                                  server::TaskScope& scope);

// The task body: rounds every SIVO_REMINDER_POLL_MS (kReminderRoundGap by default), or the
// power-saving gap while the device saves power, while UI listeners are connected, until cancelled.
boost::asio::awaitable<void> run_reminder_delivery(std::shared_ptr<server::AppState> state,
                                                   server::TaskScope& scope);

}  // namespace sivo::background

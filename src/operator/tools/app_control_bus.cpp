#include "operator/tools/app_control_bus.h"

#include "core/json.h"
#include "core/log.h"
#include "server/app_event_channel.h"
#include "server/auth/crypto_kit.h"

namespace sivo::operator_ {

using nlohmann::json;

uint64_t AppControlBus::generation(const Clock& clock) {
  std::call_once(generation_once_, [&] {
    const int64_t ms = unix_millis(clock.system_now());
    generation_ = ms > 0 ? static_cast<uint64_t>(ms) : 0;
  });
  return generation_;
}

AppControlOutcome AppControlBus::publish_request(const server::AppEventSender* sender, int64_t account,
                                                 json action, std::string_view surface, const Clock& clock,
                                                 std::chrono::milliseconds ack_window) {
  AppControlOutcome outcome;
  outcome.kind = AppControlOutcome::Kind::no_window;
  if (sender == nullptr) return outcome;
  const uint64_t gen = generation(clock);
  // Only the account's own windows are told; with none open there is nobody to ask.
  const size_t windows = sender->window_count(account);
  if (windows == 0) return outcome;

  std::string request_id;
  {
    std::lock_guard lock(mutex_);
    request_id = "ac-" + std::to_string(gen) + "-" + std::to_string(next_sequence_++) + "-" +
                 server::auth::uuid_v4().substr(0, 12);
  }
  if (!action.is_object()) action = json::object();
  action["request_id"] = request_id;
  action["surface"] = std::string(surface);
  action["generation"] = gen;
  action["expects_ack"] = true;
  // The chat sockets pass an event that names its account only to that account's pages.
  action["account_id"] = account;

  std::unique_lock lock(mutex_);
  // The entry exists before the frame goes out, so no answer can find the id unknown.
  auto [it, inserted] = pending_.emplace(request_id, std::make_unique<Pending>());
  (void)inserted;
  Pending& entry = *it->second;
  entry.account = account;
  lock.unlock();
  const size_t told = sender->send(std::move(action));
  lock.lock();
  if (told == 0) {
    pending_.erase(request_id);
    return outcome;
  }
  entry.done.wait_for(lock, ack_window, [&] { return entry.ack.has_value(); });
  std::optional<AppControlAck> ack = std::move(entry.ack);
  std::optional<std::pair<std::string, uint64_t>> stale = std::move(entry.stale);
  pending_.erase(request_id);
  lock.unlock();

  if (ack) {
    outcome.window = std::move(ack->window);
    if (ack->applied) {
      outcome.kind = AppControlOutcome::Kind::applied_by_window;
      outcome.text = std::move(ack->state_version);
    } else {
      outcome.kind = AppControlOutcome::Kind::not_applied_by_window;
      outcome.text = std::move(ack->reason);
    }
    return outcome;
  }
  if (stale) {
    outcome.kind = AppControlOutcome::Kind::stale_window;
    outcome.window = std::move(stale->first);
    outcome.generation = stale->second;
    return outcome;
  }
  outcome.kind = AppControlOutcome::Kind::not_confirmed;
  outcome.count = windows;
  outcome.waited_ms = static_cast<uint64_t>(ack_window.count());
  return outcome;
}

AppControlBus::Pending* AppControlBus::find(std::unique_lock<std::mutex>& held, int64_t account,
                                            const std::string& request_id, uint64_t generation,
                                            const std::string& window, AppControlSettled& settled) {
  (void)held;
  const auto it = pending_.find(request_id);
  if (it == pending_.end() || !it->second->waiting) {
    settled.kind = AppControlSettled::Kind::unknown;
    return nullptr;
  }
  Pending& entry = *it->second;
  // A request is answered only by the windows of the account it was sent to.
  if (entry.account != account) {
    settled.kind = AppControlSettled::Kind::other_account;
    return nullptr;
  }
  if (generation != generation_) {
    entry.stale = std::make_pair(window, generation);
    settled.kind = AppControlSettled::Kind::stale;
    settled.generation = generation_;
    return nullptr;
  }
  return &entry;
}

AppControlSettled AppControlBus::claim(int64_t account, const std::string& request_id,
                                       const std::string& window, uint64_t generation) {
  AppControlSettled settled;
  std::unique_lock lock(mutex_);
  Pending* entry = find(lock, account, request_id, generation, window, settled);
  if (entry != nullptr) {
    if (!entry->claimer) entry->claimer = window;
    if (*entry->claimer == window) {
      settled.kind = AppControlSettled::Kind::run;
    } else {
      settled.kind = AppControlSettled::Kind::taken_by;
      settled.holder = *entry->claimer;
    }
  }
  return settled;
}

AppControlSettled AppControlBus::report(int64_t account, const std::string& request_id, uint64_t generation,
                                        AppControlAck ack) {
  AppControlSettled settled;
  std::unique_lock lock(mutex_);
  Pending* entry = find(lock, account, request_id, generation, ack.window, settled);
  if (entry == nullptr) return settled;
  if (entry->claimer && *entry->claimer != ack.window) {
    settled.kind = AppControlSettled::Kind::not_the_claimer;
    settled.holder = *entry->claimer;
    return settled;
  }
  entry->waiting = false;
  entry->ack = std::move(ack);
  entry->done.notify_all();
  settled.kind = AppControlSettled::Kind::recorded;
  return settled;
}

size_t AppControlBus::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::string format_app_control_outcome(std::string_view tool, const AppControlOutcome& outcome,
                                       const json& action) {
  const std::string head = "[" + std::string(tool) + "] ";
  using K = AppControlOutcome::Kind;
  switch (outcome.kind) {
    case K::applied_by_window: {
      const json& detail = action.is_object() && action.contains("action") ? action["action"] : action;
      std::string state;
      if (!outcome.text.empty()) state = " The window's state is now " + outcome.text + ".";
      return head + "APPLIED by the " + outcome.window + " window: " + dump_json(detail) + "." + state +
             " DONE - call task_complete now unless the user asked for more changes.";
    }
    case K::not_applied_by_window:
      return head + "NOT APPLIED: the " + outcome.window +
             " window ran it and it did not apply: " + outcome.text +
             ". Do NOT retry it and do NOT work around it with the desktop, screenshots or files. Call "
             "task_complete and report exactly this.";
    case K::no_window:
      return head +
             "NOT APPLIED: no app window is connected, so this control action cannot be applied right now. "
             "Do NOT retry it, and do NOT use the desktop, screenshots, or files to work around it. Call "
             "task_complete and report that the Sivo app window must be open for app control.";
    case K::not_confirmed:
      return head + "DISPATCHED, NOT CONFIRMED: the action went to " + std::to_string(outcome.count) +
             " app window(s) and none of them reported back within " + std::to_string(outcome.waited_ms) +
             "ms, so whether it was applied is unknown. Do NOT claim it was done. Call task_complete and "
             "report that it was dispatched and not confirmed.";
    case K::stale_window:
      return head + "NOT APPLIED: the only window that answered (" + outcome.window +
             ") belongs to an earlier app session (generation " + std::to_string(outcome.generation) +
             "), so it was refused. Call task_complete and report that the open window is from a previous "
             "session and must be reloaded.";
    case K::applied_in_app:
      return head + "APPLIED in the app itself: " + outcome.text +
             ". DONE - call task_complete now unless the user asked for more changes.";
    case K::not_applied:
      return head + "NOT APPLIED: " + outcome.text +
             ". Do NOT retry it and do NOT work around it with the desktop, screenshots or files. Call "
             "task_complete and report exactly this.";
    case K::invalid_args:
      return head + "INVALID ARGS: " + outcome.text;
  }
  return head;
}

}  // namespace sivo::operator_

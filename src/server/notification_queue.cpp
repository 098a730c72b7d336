#include "server/notification_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/env_table.h"
#include "core/log.h"
#include "core/request_context.h"
#include "core/text.h"
#include "http/blocking_pool.h"
#include "server/app_state.h"

namespace sivo::server {

namespace {

// Drops the oldest notices of one source until at most `cap` of them are left; the others stay.
void trim_source(std::deque<Notification>& list, bool unauthenticated, size_t cap) {
  size_t count = static_cast<size_t>(std::ranges::count_if(
      list, [&](const Notification& n) { return n.unauthenticated == unauthenticated; }));
  for (auto it = list.begin(); count > cap && it != list.end();) {
    if (it->unauthenticated == unauthenticated) {
      it = list.erase(it);
      --count;
    } else {
      ++it;
    }
  }
}

}  // namespace

bool is_silenced_kind(std::string_view kind) {
  static constexpr std::string_view kSilenced[] = {"proactive_help", "companion", "check_in", "nudge",
                                                   "self_diagnosis"};
  return std::ranges::find(kSilenced, kind) != std::end(kSilenced);
}

uint64_t queue_notification(AppState& state, int64_t account_id, std::string_view kind,
                            std::string_view message, uint64_t now_secs, NoticeSource source) {
  const uint64_t id = state.notification_seq.fetch_add(1) + 1;
  const bool unauthenticated = source == NoticeSource::unauthenticated;
  const size_t cap =
      unauthenticated ? static_cast<size_t>(env::integer(*state.auth.env, "SIVO_WEBHOOK_UNAUTHENTICATED_NOTICES"))
      : source == NoticeSource::trusted_webhook ? kWebhookNotificationCap
                                                : kNotificationCap;
  Notification n{.id = id,
                 .account_id = account_id,
                 .event_type = std::string(kind),
                 .message = std::string(message),
                 .dismissed = false,
                 .created_at = now_secs,
                 .unauthenticated = unauthenticated};
  state.notifications.write([&](std::deque<Notification>& list) {
    list.push_back(std::move(n));
    trim_source(list, unauthenticated, cap);
  });
  return id;
}

std::vector<Notification> pending_notifications(const AppState& state, int64_t account_id) {
  return state.notifications.read([&](const std::deque<Notification>& list) {
    std::vector<Notification> out;
    for (const Notification& n : list)
      if (n.account_id == account_id && !n.dismissed) out.push_back(n);
    return out;
  });
}

bool dismiss_notification(AppState& state, int64_t account_id, uint64_t id) {
  return state.notifications.write([&](std::deque<Notification>& list) {
    auto it = std::ranges::find_if(
        list, [&](const Notification& n) { return n.id == id && n.account_id == account_id; });
    if (it == list.end()) return false;
    it->dismissed = true;
    return true;
  });
}

size_t remove_dismissed_notifications(AppState& state) {
  return state.notifications.write(
      [](std::deque<Notification>& list) { return std::erase_if(list, [](const Notification& n) { return n.dismissed; }); });
}

void record_self_error(AppState& state, std::string_view message, int64_t now_secs) {
  state.self_errors.write([&](SelfErrorStreak& streak) {
    streak.last_message = std::string(message);
    if (streak.count < std::numeric_limits<uint32_t>::max()) streak.count += 1;
    streak.last_failure = now_secs;
  });
}

void push_notification(AppState& state, int64_t account_id, std::string_view kind, std::string_view message) {
  // An offer of help waits for a person who can take it: none while the session is locked or a
  // microphone is live (a call); before the first sample the person counts as present.
  if (is_silenced_kind(kind) && state.world_sense_sample.read([](const std::optional<WorldSenseSample>& s) {
        return s && person_unavailable(*s);
      })) {
    log::out(fmt::format("[WorldSense] suppressed proactive '{}' (locked or mic live)", kind));
    return;
  }
  const int64_t now = state.auth.now_seconds();
  const uint64_t id = queue_notification(state, account_id, kind, message, static_cast<uint64_t>(now));
  const nlohmann::json event{{"account_id", account_id},        {"created_at", now},
                             {"event_type", std::string(kind)}, {"id", id},
                             {"message", std::string(message)}, {"type", "sivo_notification"}};
  (void)state.app_events.send(event);
  const std::string lowered = text::ascii_lower(kind);
  if (lowered.find("fail") != std::string::npos || lowered.find("error") != std::string::npos)
    record_self_error(state, message, now);
  if (account_id != kOwnerAccountId || kind == kSystemNotifyKind) return;
  if (!env::on_unless_off(*state.auth.env, "SIVO_DESKTOP_NOTICES")) return;
  http::BlockingPool* pool = state.blocking_pool.load();
  if (!pool) return;
  std::shared_ptr<std::atomic<uint32_t>> running = state.desktop_notices_running;
  if (running->fetch_add(1) >= kDesktopNoticesAtOnce) {
    running->fetch_sub(1);
    return;
  }
  pool->submit([running, body = std::string(message)] {
    (void)run_desktop_notice("Sivo", body);
    running->fetch_sub(1);
  });
}

Result<ProcessOutcome> run_desktop_notice(const std::string& title, const std::string& message) {
  ProcessSpec spec;
  spec.program = "notify-send";
  // The options end before the texts: a title or message from a caller that begins with "-" is
  // shown as written, never read as an option of notify-send.
  spec.args = {"--", title, message};
  spec.time_limit = std::chrono::seconds(10);
  spec.stdout_cap = 4096;
  spec.stderr_cap = 4096;
  return run_process(spec);
}

}  // namespace sivo::server

// The in-app notification queue: the short list of notices the web UI shows (a finished job, a
// proactive message, an offer of help, a reminder, a notice a client sent). It lives in memory for
// the life of the node. Every notice names the account it belongs to; each account lists and
// dismisses only its own. A push always lands: the lock is held only for a copy or an append, so
// a producer never loses a notice to a reader. Pushes and the channel webhook share one cap, except
// the webhook's deliveries that showed neither the owner's access nor its secret: anyone may send
// those, so they are kept apart under a cap of their own (SIVO_WEBHOOK_UNAUTHENTICATED_NOTICES) and a
// flood of them drops only their own oldest, never a notice the owner's node gave.
//
// The error-streak tracker beside it: the code that reports failures the user meets records them
// here; the daemon offers help when they repeat.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "core/result.h"

namespace sivo::server {

struct AppState;

inline constexpr size_t kNotificationCap = 100;

struct Notification {
  uint64_t id = 0;
  int64_t account_id = 0;
  std::string event_type;
  std::string message;
  bool dismissed = false;
  uint64_t created_at = 0;       // Unix seconds
  bool unauthenticated = false;  // an unauthenticated webhook delivery's: under its own cap
};

// The kind POST /system/notify queues; that route shows its notice on the desktop itself.
inline constexpr std::string_view kSystemNotifyKind = "system_notify";
// At most this many desktop notices are being shown at once; a push past them stays in-app only.
inline constexpr uint32_t kDesktopNoticesAtOnce = 4;

// The one way a notice is given: queued for the account's pages, published on the push channel
// ("sivo_notification" with the account, so only that account's sockets relay it), shown on the
// owner's desktop through notify-send (SIVO_DESKTOP_NOTICES, on unless an off-word; not for the
// system_notify kind, whose route shows it itself), and, when the kind names a failure ("fail"
// or "error" in any case), recorded as a self error. A kind that only offers help is dropped while
// the person is away (is_silenced_kind). Never waits on a reader, never fails.
void push_notification(AppState& state, int64_t account_id, std::string_view kind, std::string_view message);

// The kinds that only offer help ("proactive_help", "companion", "check_in", "nudge",
// "self_diagnosis"): push_notification drops them, with a log line, while the latest WorldSense
// sample shows the person away.
bool is_silenced_kind(std::string_view kind);

// notify-send with the title and the message as its two arguments after the end of its options
// ("--"), started directly, 10 s at most. Blocking.
Result<ProcessOutcome> run_desktop_notice(const std::string& title, const std::string& message);

// How many trusted notices a channel webhook's append leaves: a burst of channel events keeps
// more of its history than a plain notice does, until the next plain notice trims them.
inline constexpr size_t kWebhookNotificationCap = 1000;

// Who gave a queued notice: the node itself, a channel webhook delivery that showed access, or an
// unauthenticated webhook delivery.
enum class NoticeSource : uint8_t { trusted, trusted_webhook, unauthenticated };

// Appends a notice (its id drawn from the state's notification counter) and trims the notices of
// its source to their newest: kNotificationCap for trusted ones (kWebhookNotificationCap after a
// trusted webhook's append), the setting's cap for unauthenticated ones; returns the id.
uint64_t queue_notification(AppState& state, int64_t account_id, std::string_view kind,
                            std::string_view message, uint64_t now_secs,
                            NoticeSource source = NoticeSource::trusted);

// The account's notices not dismissed, oldest first.
std::vector<Notification> pending_notifications(const AppState& state, int64_t account_id);

// Marks the account's notice `id` dismissed; false when the account has no notice of that id.
bool dismiss_notification(AppState& state, int64_t account_id, uint64_t id);

// Removes every dismissed notice of every account, keeping the order of the others; how many left.
size_t remove_dismissed_notifications(AppState& state);

struct SelfErrorStreak {
  std::string last_message;
  uint32_t count = 0;
  int64_t last_failure = 0;  // Unix seconds
  int64_t last_help = 0;     // Unix seconds of the last help offer
};

// Records one failure the user met: the message, the count (saturating) and its time.
void record_self_error(AppState& state, std::string_view message, int64_t now_secs);

}  // namespace sivo::server

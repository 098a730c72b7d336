// The app-control bus: control requests from the operator's tools to the open windows of the web
// UI, and the windows' answers back. Each request gets a unique id, waits in a pending map and is
// published on the application event channel to the windows of the run's account only; it ends
// when a window of this run of the node claims it and reports whether it applied, or when the
// acknowledgement window runs out. The bus's generation (the wall-clock milliseconds at its
// creation) tells windows left open from an earlier run of the node apart: their answers are
// refused and only explain a time-out. The result route settles claims and reports through
// `claim` and `report`; the text handed back to the model is `format_app_control_outcome`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"

namespace sivo::server {
class AppEventSender;
}

namespace sivo::operator_ {

inline constexpr std::chrono::milliseconds kAppControlAckWindow{3500};

// What a window reported for one request.
struct AppControlAck {
  std::string window;         // the answering window's label
  std::string reason;         // why it did not apply
  std::string state_version;  // the window's state after applying
  bool applied = false;
};

struct AppControlOutcome {
  enum class Kind {
    applied_by_window,
    not_applied_by_window,
    no_window,
    not_confirmed,
    stale_window,
    applied_in_app,
    not_applied,
    invalid_args,
  };
  Kind kind = Kind::no_window;
  std::string window;       // applied_by_window, not_applied_by_window, stale_window
  std::string text;         // state_version, the window's reason, or the message of the in-app kinds
  uint64_t count = 0;       // not_confirmed: windows told
  uint64_t waited_ms = 0;   // not_confirmed
  uint64_t generation = 0;  // stale_window: the answering window's generation
};

// How the result route settled one claim or report.
struct AppControlSettled {
  enum class Kind { run, taken_by, recorded, not_the_claimer, stale, unknown, other_account };
  Kind kind = Kind::unknown;
  std::string holder;       // taken_by, not_the_claimer: the claimer's label
  uint64_t generation = 0;  // stale: the bus's generation
};

class AppControlBus {
 public:
  // The generation of this run of the node, fixed by the first call (0 when the clock reads
  // before the epoch).
  uint64_t generation(const Clock& clock);

  // Publishes one control request (the app action object of form_app_action) to the account's
  // windows and waits for its end, at most `ack_window`. Blocks the calling thread while it
  // waits. No sender, or no window of the account: no_window at once, nothing kept.
  AppControlOutcome publish_request(const server::AppEventSender* sender, int64_t account,
                                    nlohmann::json action, std::string_view surface, const Clock& clock,
                                    std::chrono::milliseconds ack_window);

  // A window's claim of a pending request, made by a caller signed in to `account`.
  AppControlSettled claim(int64_t account, const std::string& request_id, const std::string& window,
                          uint64_t generation);
  // A window's report of a pending request. Only the claimer (or, with no claimer yet, any window
  // of this generation) completes it, and a request completes once.
  AppControlSettled report(int64_t account, const std::string& request_id, uint64_t generation,
                           AppControlAck ack);

  size_t pending_count() const;

 private:
  struct Pending {
    int64_t account = 0;
    bool waiting = true;
    std::optional<AppControlAck> ack;
    std::optional<std::string> claimer;
    std::optional<std::pair<std::string, uint64_t>> stale;  // last window of another generation
    std::condition_variable done;
  };
  // Looks the entry up for a caller of `account`; `settled` tells why there is none to use.
  Pending* find(std::unique_lock<std::mutex>& held, int64_t account, const std::string& request_id,
                uint64_t generation, const std::string& window, AppControlSettled& settled);

  std::once_flag generation_once_;
  uint64_t generation_ = 0;
  uint64_t next_sequence_ = 1;  // under mutex_
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Pending>, std::less<>> pending_;
};

// The tool result text of one outcome: the tool in brackets, then what happened and what the
// model should do next. `action` is the inner "action" object of the request (the request itself
// when it has none).
std::string format_app_control_outcome(std::string_view tool, const AppControlOutcome& outcome,
                                       const nlohmann::json& action);

}  // namespace sivo::operator_

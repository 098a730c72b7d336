// The desktop-route read and the one-look read: small questions to a local lane about a task.
// The first asks whether carrying the task out requires driving the person's computer like a person
// (opening an installed application, clicking, typing into its windows, reading its screen), and
// whether the person wants to be told something ("answer") or wants something changed ("action").
// The second, asked only of a task that drives the computer to tell something, asks whether one
// look at the screen as it stands is enough. Each verdict is yes, no or undecided (none); decided
// verdicts are kept in the node's caches, per account and request, where later steps of runs and
// the chat read them instead of asking again. An undecided read caches nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/env.h"
#include "core/result.h"
#include "core/time.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct OperatorServices;
struct RunContext;

// Each verdict cache is emptied before a store once it holds this many entries.
inline constexpr size_t kDesktopRouteCacheLimit = 512;

// A mutex-guarded map of yes/no verdicts by account and key that empties itself before a store
// once it is full. One account's verdict is never another's.
class VerdictCache {
 public:
  void store(int64_t account, const std::string& key, bool value) {
    std::lock_guard held(mutex_);
    if (map_.size() >= kDesktopRouteCacheLimit) map_.clear();
    map_[{account, key}] = value;
  }
  std::optional<bool> find(int64_t account, const std::string& key) const {
    std::lock_guard held(mutex_);
    const auto it = map_.find({account, key});
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  size_t size() const {
    std::lock_guard held(mutex_);
    return map_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<int64_t, std::string>, bool> map_;
};

// The node's desktop-route verdicts: whether the request drives the computer, whether the person
// wants to be told something ("answer") rather than have something changed, and whether one look
// at the screen is enough to tell it.
struct DesktopRouteCaches {
  VerdictCache drive;
  VerdictCache told;
  VerdictCache one_look;
};

// The time the chat turn gives the read it starts in the background.
inline constexpr std::chrono::milliseconds kDesktopRoutePrefetchBudget{1500};
// The one-look read's single attempt.
inline constexpr std::chrono::milliseconds kOneLookLimit{20000};

// SIVO_DESKTOP_ROUTE_WINDOW_MS (100-600000); unset or unparsable gives 20000: the budget of the read
// at the operator entry.
std::chrono::milliseconds desktop_route_window(const Env& env);

// The request after its "## Operator request" heading, trimmed, first 400 characters.
std::string route_cache_key(std::string_view request);

// Stores the drive verdict for the account's request in the route cache.
void store_desktop_route_decision(DesktopRouteCaches& caches, int64_t account, std::string_view request,
                                  bool drive);
// The route cache's verdict for the account's request; none when it holds none.
std::optional<bool> lookup_desktop_route_decision(const DesktopRouteCaches& caches, int64_t account,
                                                  std::string_view request);
// True only when the answer cache says the person wants to be told something ("answer").
bool cached_desktop_route_decision(const DesktopRouteCaches& caches, int64_t account,
                                   std::string_view request);
// Whether the run drives the computer's screen: 0 no, 1 yes, 2 undecided. The run's own verdict
// wins when it holds one; else the account's cached verdict for the request; else undecided.
int cached_drive_computer_decision(const DesktopRouteCaches& caches, int64_t account, std::string_view request,
                                   std::optional<bool> run_verdict);
// The one-look verdict for the account's request (trimmed, whole): 1 enough, 0 not enough, 2 none.
int lookup_one_look_verdict(const DesktopRouteCaches& caches, int64_t account, std::string_view request);

// One attempt of a read on a lane: the answer text, or the lane's error. It carries no time limit
// of its own; the read bounds it.
using DesktopRouteAsk = std::function<boost::asio::awaitable<Result<std::string>>(
    nlohmann::json schema, nlohmann::json messages, uint32_t max_tokens, uint16_t port)>;

// The messages and the schemas of the two reads.
nlohmann::json desktop_route_messages(std::string_view task);
nlohmann::json desktop_route_schema();
nlohmann::json one_look_messages(std::string_view task);
nlohmann::json one_look_schema();

// The read within `budget`: a first attempt, one retry in what is left after a lane error, then
// undecided, the budget read on `clock`; a verdict is left in `caches` under the account. Never
// fails. Logs its "[DesktopRoute]" lines.
boost::asio::awaitable<std::optional<bool>> classify_desktop_route(
    const DesktopRouteAsk& ask, std::string request, std::chrono::milliseconds budget, uint16_t port,
    DesktopRouteCaches& caches, int64_t account, const Clock& clock = SystemClock::instance());

// The one-look read: one attempt within `limit`, no retry; a verdict is left in `caches` under the
// account. Never fails. Logs its "[OneLook]" lines.
boost::asio::awaitable<std::optional<bool>> classify_one_look(
    const DesktopRouteAsk& ask, std::string request, uint16_t port, DesktopRouteCaches& caches,
    int64_t account, std::chrono::milliseconds limit = kOneLookLimit);

// The node's desktop-route caches (its operator records).
DesktopRouteCaches& desktop_route_caches(server::AppState& state);

// The reads at the operator entry, on the lane at `port` through the services' decision door: a
// verdict the account's cache already holds for the request is taken without asking; otherwise the
// read within the entry's window. The verdict goes into the run's context; a yes for a request that
// wants to be told something is followed by the one-look read (its verdict only cached). Without a
// decision door the verdict stays undecided. The caches are those of the node the services reach.
boost::asio::awaitable<void> decide_run_desktop_route(const OperatorServices& services, RunContext& run,
                                                      uint16_t port);

}  // namespace sivo::operator_

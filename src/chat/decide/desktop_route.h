// The desktop-route read: one small question to a local lane about a task, whether carrying it out
// requires driving the person's computer like a person (opening an installed application, clicking,
// typing into its windows, reading its screen), and whether the person wants to be told something
// ("answer") or wants something changed ("action"). The verdict is yes, no or undecided (none); both
// verdicts are kept in the node's caches (its chat state) keyed by the request, where later steps read them
// instead of asking again. An undecided read caches nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "chat/state/chat_notes.h"
#include "core/result.h"
#include "core/time.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// The time the chat turn gives the read it starts in the background.
inline constexpr std::chrono::milliseconds kDesktopRoutePrefetchBudget{1500};

// The request after its "## Operator request" heading, trimmed, first 400 characters.
std::string route_cache_key(std::string_view request);

// Stores the drive verdict for the request in the route cache.
void store_desktop_route_decision(DesktopRouteCaches& caches, std::string_view request, bool drive);
// The route cache's verdict for the request; none when it holds none.
std::optional<bool> lookup_desktop_route_decision(const DesktopRouteCaches& caches, std::string_view request);
// True only when the answer cache says the person wants to be told something ("answer").
bool cached_desktop_route_decision(const DesktopRouteCaches& caches, std::string_view request);

// One attempt of the read on a lane: the answer text, or the lane's error. It carries no time limit
// of its own; the read bounds it.
using DesktopRouteAsk = std::function<boost::asio::awaitable<Result<std::string>>(
    nlohmann::json schema, nlohmann::json messages, uint32_t max_tokens, uint16_t port)>;

// The messages and the schema of the read.
nlohmann::json desktop_route_messages(std::string_view task);
nlohmann::json desktop_route_schema();

// The read within `budget`: a first attempt, one retry in what is left after a lane error, then
// undecided, the budget read on `clock`; a verdict is left in `caches`. Never fails. Logs its
// "[DesktopRoute]" lines.
boost::asio::awaitable<std::optional<bool>> classify_desktop_route(
    const DesktopRouteAsk& ask, std::string request, std::chrono::milliseconds budget, uint16_t port,
    DesktopRouteCaches& caches, const Clock& clock = SystemClock::instance());

// The node's decision lanes as the read's attempt.
DesktopRouteAsk node_desktop_route_ask(server::AppState& state);

// Starts the read for a chat message, asked first of the chat lane at `port`, as a detached task on
// `executor` (the node's runtime), with the chat's budget; the verdict is left in the caches.
void prefetch_desktop_route(server::AppState& state, const boost::asio::any_io_executor& executor, uint16_t port,
                            std::string task);

}  // namespace sivo::chat

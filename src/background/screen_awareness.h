// Screen awareness: while the owner has it on, the node glances at the desktop once per interval
// while the user is around, has the local vision model say in one sentence what they are doing,
// and may offer one short piece of help as an in-app notice ("proactive_help"), at most once per
// offer gap. The settings live in four settings rows of the account; the glance is four probes:
// the power gate, the machine-free gate (no operator run, no busy GPU), the description and the
// offer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "server/task_runner.h"

namespace sivo::db {
class Database;
}
namespace sivo::server {
struct AppState;
struct PhonePresenceState;
}  // namespace sivo::server

namespace sivo::background {

// The trimmed text as an unsigned decimal ("+" allowed); nothing otherwise.
std::optional<uint64_t> read_setting_u64(db::Database& db, int64_t account, std::string_view key);
// On only for exactly "1" or "true".
bool read_screen_awareness_enabled(db::Database& db, int64_t account);
// 20..3600 seconds (the floor is SIVO_SCREEN_AWARENESS_FLOOR_SECS), 60 when unusable.
uint64_t read_screen_awareness_interval(db::Database& db, int64_t account, uint64_t floor_secs = 20);
// {"enabled", "interval_secs", "now", "snoozed_until"}.
nlohmann::json screen_awareness_config_json(db::Database& db, int64_t account, int64_t now);

// None of battery saver, backgrounded, low battery or hot, and plugged or at 30 % or more.
bool screen_awareness_power_ok(const server::PhonePresenceState& presence);

// The highest whole-number utilisation among nvidia-smi's lines; nothing when none parses.
std::optional<uint32_t> highest_gpu_utilisation(std::string_view nvidia_smi_output);

// False while an operator run is in progress or nvidia-smi reports a GPU at 56 % or more; true
// otherwise, also when nvidia-smi is missing or prints nothing usable. Blocking.
bool probe_gpu_free(server::AppState& state);

// The last non-empty line of a reply, stripped of quotes, asterisks and backticks: the offer, or
// nothing for an empty text, one over 200 bytes, or "NONE".
std::optional<std::string> clean_screen_offer(std::string_view reply);

// A screenshot read by the vision model: one sentence, or nothing (capture failed, no vision
// lane, "IDLE"). The screenshot is deleted before it returns.
boost::asio::awaitable<std::optional<std::string>> describe_screen_activity(server::AppState& state);
// How long the offer's request may take, its wait for a turn on the main lane's engine included.
inline constexpr std::chrono::milliseconds kScreenOfferLimit = std::chrono::seconds(30);
// One short offer for the activity from the main lane, or nothing (also when other work held the
// engine for all of `limit`).
boost::asio::awaitable<std::optional<std::string>> compose_screen_offer(
    server::AppState& state, std::string activity, std::chrono::milliseconds limit = kScreenOfferLimit);

// The offer task's body: runs until the node stops.
boost::asio::awaitable<void> run_screen_awareness_offers(std::shared_ptr<server::AppState> state,
                                                         server::TaskScope& scope);

}  // namespace sivo::background

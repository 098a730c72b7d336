#include "server/daemon_record.h"

#include <array>
#include <charconv>

#include "core/request_context.h"
#include "core/text.h"
#include "db/settings_store.h"

namespace sivo::server {
namespace {

struct LevelWord {
  std::string_view word;
  uint32_t level;
};

constexpr std::array<LevelWord, 16> kLevelWords{{{"off", 0},
                                                 {"disabled", 0},
                                                 {"false", 0},
                                                 {"no", 0},
                                                 {"none", 0},
                                                 {"passive", 1},
                                                 {"monitor", 1},
                                                 {"low", 2},
                                                 {"assist", 2},
                                                 {"medium", 3},
                                                 {"manage", 3},
                                                 {"high", 4},
                                                 {"direct", 4},
                                                 {"full", 5},
                                                 {"true", 5},
                                                 {"enabled", 5}}};

}  // namespace

uint32_t parse_autonomy_level(std::string_view text) {
  std::string word = text::ascii_lower(text::trim(text));
  std::string_view digits = word;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Any run of digits is a number (leading zeros too); one above 255 reads as 0.
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && end == digits.data() + digits.size() && value <= 255 ? std::min(value, 5u) : 0;
  }
  if (word == "on" || word == "running") return 5;
  for (const auto& entry : kLevelWords)
    if (entry.word == word) return entry.level;
  return 0;
}

std::string_view autonomy_level_name(uint32_t level) {
  static constexpr std::array<std::string_view, 6> kNames{"Off", "Passive", "Low", "Medium", "High", "Full"};
  return kNames[std::min<uint32_t>(level, 5)];
}

uint32_t read_autonomy_level(db::Database& db) {
  const auto stored = db::read_setting_row(db, kOwnerAccountId, kAutonomyLevelKey);
  return stored ? parse_autonomy_level(*stored) : 0;
}

std::optional<std::string> read_autonomy_running(db::Database& db) {
  return db::read_setting_row(db, kOwnerAccountId, kAutonomyRunningKey);
}

void write_autonomy_level(db::Database& db, uint32_t level) {
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, kAutonomyLevelKey, std::to_string(level));
}

void write_autonomy_running(db::Database& db, bool running) {
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, kAutonomyRunningKey, running ? "true" : "false");
}

nlohmann::ordered_json daemon_state_json(const DaemonState& state) {
  nlohmann::ordered_json runs = nlohmann::ordered_json::object();
  for (const auto& [name, when] : state.task_last_run) runs[name] = when;
  nlohmann::ordered_json out;
  out["running"] = state.running;
  out["started_at"] = state.started_at;
  out["tasks_executed"] = state.tasks_executed;
  out["last_check"] = state.last_check;
  out["task_last_run"] = std::move(runs);
  return out;
}

void save_daemon_state(db::Database& db, const DaemonState& state) {
  const std::string text =
      daemon_state_json(state).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, kDaemonStateKey, text);
}

void mark_daemon_started(DaemonState& state, uint64_t now) {
  state.running = true;
  state.started_at = now;
}

uint64_t daemon_uptime(const DaemonState& state, uint64_t now) {
  if (!state.running || state.started_at == 0 || now < state.started_at) return 0;
  return now - state.started_at;
}

bool autonomy_enabled_in_settings(db::Database& db) { return read_autonomy_level(db) > 0; }

}  // namespace sivo::server

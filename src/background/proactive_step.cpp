#include "background/proactive_step.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <ctime>
#include <nlohmann/json.hpp>

#include "background/main_lane_slot.h"
#include "chat/state/chat_state.h"
#include "chat/state/inflight_turns.h"
#include "core/env.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "db/feature_switch.h"
#include "db/settings_store.h"
#include "db/stores/due_time.h"
#include "db/stores/scheduled_tasks.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "server/presence.h"

namespace sivo::background {

using nlohmann::json;

namespace {

constexpr int64_t kActiveSecs = 301;
constexpr int64_t kReturnAwaySecs = 21'600;
constexpr int64_t kQuietSpellSecs = 1'200;
constexpr int64_t kRecentKeepSecs = 86'400;

bool talk_kind(ProactiveKind k) {
  return k == ProactiveKind::greeting || k == ProactiveKind::todo_nudge || k == ProactiveKind::check_in;
}

bool quiet_hour(int hour) { return hour >= 22 || hour < 8; }

}  // namespace

uint8_t parse_proactivity_level(std::string_view text) {
  const std::string t = text::ascii_lower(text::trim(text));
  if (t == "off" || t == "none" || t == "0" || t == "false" || t == "disabled") return 0;
  if (t == "gentle" || t == "low" || t == "quiet") return 1;
  if (t == "chatty" || t == "high" || t == "companion") return 3;
  if (t == "adaptive" || t == "auto") return 4;
  return 2;
}

LevelLimits proactivity_limits(uint8_t level) {
  switch (level) {
    case 1:
      return {3, 10'800};
    case 3:
      return {24, 600};
    case 4:
      return {10, 1'800};
    case 0:
      return {0, 0};
    default:
      return {8, 2'700};
  }
}

int64_t proactive_cooldown_secs(ProactiveKind kind) {
  switch (kind) {
    case ProactiveKind::greeting:
      return 57'600;
    case ProactiveKind::return_hello:
      return 10'800;
    case ProactiveKind::finished_job:
    case ProactiveKind::reminder:
      return 30;
    case ProactiveKind::todo_nudge:
      return 21'600;
    case ProactiveKind::check_in:
      return 10'800;
    case ProactiveKind::help:
      return 7'200;
  }
  return 10'800;
}

ProactiveState parse_proactive_state(std::string_view text) {
  ProactiveState s;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return s;
  const json& j = *parsed;
  auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  auto num = [&](const char* k) -> uint64_t {
    return j.contains(k) && j[k].is_number_unsigned() ? j[k].get<uint64_t>() : 0;
  };
  s.day = str("day");
  s.count_today = static_cast<uint32_t>(std::min<uint64_t>(num("count_today"), UINT32_MAX));
  s.last_spoke_ts = num("last_spoke_ts");
  s.greeted_day = str("greeted_day");
  if (j.contains("recent") && j["recent"].is_object())
    for (const auto& [k, v] : j["recent"].items())
      if (v.is_number_integer()) s.recent[k] = v.get<int64_t>();
  return s;
}

std::string dump_proactive_state(const ProactiveState& s) {
  json recent = json::object();
  for (const auto& [k, v] : s.recent) recent[k] = v;
  return dump_json(json{{"count_today", s.count_today},
                        {"day", s.day},
                        {"greeted_day", s.greeted_day},
                        {"last_spoke_ts", s.last_spoke_ts},
                        {"recent", recent}});
}

std::vector<ProactiveCandidate> collect_proactive_candidates(const ProactiveFacts& f,
                                                             const ProactiveState& s) {
  std::vector<ProactiveCandidate> out;
  const bool active = f.away && *f.away < kActiveSecs;
  if (active && f.help_due)
    out.push_back({f.help_text, "", fmt::format("help-{}", f.now / 1800), ProactiveKind::help, 2});
  // Back after a long absence, or after a quiet spell during the day: read from how long the user
  // was gone before their latest activity, since "active" means the latest one is recent.
  if (active && f.gap_before_latest && *f.gap_before_latest >= kReturnAwaySecs)
    out.push_back({fmt::format("the user is back after about {} hours away", *f.gap_before_latest / 3600), "",
                   "return-" + f.today, ProactiveKind::return_hello, 1});
  if (active && s.greeted_day != f.today && f.hour <= 10)
    out.push_back(
        {"first time seeing the user this morning", "", "greet-" + f.today, ProactiveKind::greeting, 1});
  if (active && f.gap_before_latest && *f.gap_before_latest >= kQuietSpellSecs &&
      *f.gap_before_latest < kReturnAwaySecs && !quiet_hour(f.hour))
    out.push_back({"the user has been quiet for a while during the day", "",
                   fmt::format("checkin-{}", f.now / 10'800), ProactiveKind::check_in, 0});
  if (f.pending_tasks > 0)
    out.push_back({fmt::format("the user has {} pending task(s)", f.pending_tasks), "show_todos", "todos",
                   ProactiveKind::todo_nudge, 1});
  return out;
}

std::optional<ProactiveCandidate> choose_proactive_candidate(std::vector<ProactiveCandidate> candidates,
                                                             const ProactiveFacts& f,
                                                             const ProactiveState& s) {
  std::ranges::stable_sort(candidates, [](const auto& a, const auto& b) { return a.priority > b.priority; });
  const LevelLimits limits = proactivity_limits(f.level);
  const bool active = f.away && *f.away < kActiveSecs;
  const bool quiet = quiet_hour(f.hour);
  for (ProactiveCandidate& c : candidates) {
    if (f.holds_back && c.priority < 2) continue;
    if (s.count_today >= limits.per_day && c.priority < 3) continue;
    if (c.priority < 2 && f.now - static_cast<int64_t>(s.last_spoke_ts) < limits.gap_secs) continue;
    if (auto it = s.recent.find(c.key);
        it != s.recent.end() && f.now - it->second < proactive_cooldown_secs(c.kind))
      continue;
    if (quiet) {
      if (c.priority < 2 && !(active && !talk_kind(c.kind))) continue;
    } else if (c.priority < 2 && active && *f.away < f.settle_secs && talk_kind(c.kind)) {
      continue;
    }
    return std::move(c);
  }
  return std::nullopt;
}

uint32_t count_pending_tasks(const json& listed, int64_t now) {
  if (!listed.is_array()) return 0;
  uint32_t pending = 0;
  for (const json& row : listed) {
    if (!row.is_object() || row.value("enabled", json()) != json(true)) continue;
    const std::string schedule(text::trim(row.value("schedule", row.value("cron_expression", ""))));
    if (schedule.empty() || schedule == "manual") continue;
    if (schedule.starts_with("once:")) {
      // The task routes store the moment as an RFC 3339 date-time with its zone; a local date and
      // time without one is read in the local zone.
      const std::string_view moment = text::trim(std::string_view(schedule).substr(5));
      auto due = parse_rfc3339_unix(moment);
      if (!due) due = db::parse_due_timestamp(moment, std::chrono::system_clock::from_time_t(now));
      if (!due || *due > now) ++pending;
      continue;
    }
    const std::string first = schedule.substr(0, schedule.find(' '));
    if (first == "*") continue;
    if (first.starts_with("*/")) {
      const std::string digits = first.substr(2);
      uint64_t every = 0;
      const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), every);
      if (read.ec == std::errc{} && read.ptr == digits.data() + digits.size() && !digits.empty() &&
          every < 60)
        continue;
    }
    ++pending;
  }
  return pending;
}

void observe_activity(ActivityTrack& track, int64_t latest) {
  if (latest <= 0 || latest == track.latest) return;
  if (track.latest > 0 && latest > track.latest) track.gap = latest - track.latest;
  track.latest = latest;
}

boost::asio::awaitable<void> run_proactive_step(std::shared_ptr<server::AppState> state,
                                                server::TaskScope& scope, ActivityTrack& activity,
                                                bool llm_ok) {
  if (!state->database) co_return;
  const int64_t last_ms = static_cast<int64_t>(chat::chat_state(*state).turns->inflight.frontdesk_last_ms());
  observe_activity(activity, last_ms / 1000);
  if (ui_listener_count(*state) == 0) co_return;
  std::shared_ptr<db::Database> database = state->database;
  const Env& env = *state->auth.env;
  const int64_t now = unix_seconds(scope.clock().system_now());
  struct Read {
    bool enabled = true;
    uint8_t level = 2;
    ProactiveState saved;
    uint32_t pending = 0;
    std::string language;
  };
  auto read = [database, &env, now] {
    Read r;
    r.enabled = db::resolve_feature_switch(*database, "proactive_enabled", env, std::nullopt, true).enabled;
    r.level = parse_proactivity_level(
        db::get_setting(*database, nullptr, kOwnerAccountId, "proactivity_level").value_or(""));
    r.saved = parse_proactive_state(
        db::get_setting(*database, nullptr, kOwnerAccountId, "proactive_state").value_or(""));
    if (auto listed = db::list_scheduled_tasks(*database, nullptr))
      r.pending = count_pending_tasks(*listed, now);
    r.language = db::get_setting(*database, nullptr, kOwnerAccountId, "language").value_or("");
    return r;
  };
  Read r = co_await server::run_blocking_work(*state, read);
  state->proactive_enabled.store(r.enabled);
  if (!r.enabled || r.level == 0) co_return;

  ProactiveFacts f;
  f.now = now;
  if (activity.latest > 0) f.away = std::max<int64_t>(0, now - activity.latest);
  f.gap_before_latest = activity.gap;
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm local{};
  localtime_r(&t, &local);
  f.hour = local.tm_hour;
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  f.today = day;
  ProactiveState& s = r.saved;
  if (s.day != f.today) {
    s.day = f.today;
    s.count_today = 0;
  }
  std::erase_if(s.recent, [&](const auto& kv) { return now - kv.second >= kRecentKeepSecs; });
  const server::SelfErrorStreak streak = state->self_errors.snapshot();
  f.help_due = streak.count >= 2 && now - streak.last_failure <= 600 && now - streak.last_help >= 1801;
  f.help_text = streak.last_message.empty() ? "something keeps going wrong" : streak.last_message;
  const server::PhonePresenceState presence =
      server::current_presence(state->presence.snapshot(), env, static_cast<uint64_t>(now))
          .value_or(server::default_presence_record());
  f.holds_back = server::presence_is_busy(presence);
  f.pending_tasks = r.pending;
  f.level = r.level;
  f.settle_secs = env::clamped_int(env, "SIVO_PROACTIVE_SETTLE_SECS", 25, 0, 3600);

  auto chosen = choose_proactive_candidate(collect_proactive_candidates(f, s), f, s);
  if (!chosen) co_return;
  const bool free_slot = node_main_lane_slot_free(*state);
  const uint16_t port =
      llm_ok && server::presence_allows_background(presence) && free_slot ? state->lanes->ports.main : 0;
  const std::string message = co_await generate_proactive_message(*state, *chosen, r.language, port);
  const std::string_view said = text::trim(message);
  if (said.empty()) co_return;
  deliver_proactive_message(*state, kOwnerAccountId, *chosen, std::string(said),
                            unix_millis(scope.clock().system_now()));
  s.count_today += 1;
  s.last_spoke_ts = static_cast<uint64_t>(now);
  s.recent[chosen->key] = now;
  if (chosen->kind == ProactiveKind::greeting) s.greeted_day = f.today;
  const std::string saved = dump_proactive_state(s);
  auto save = [database, saved] {
    (void)db::upsert_setting(*database, nullptr, kOwnerAccountId, "proactive_state", saved);
    return true;
  };
  co_await server::run_blocking_work(*state, save);
  if (chosen->kind == ProactiveKind::help)
    state->self_errors.write([&](server::SelfErrorStreak& e) {
      e.last_help = now;
      e.count = 0;
    });
  log::out(fmt::format("[Sivo/Alive] proactive {} -> {}", proactive_kind_name(chosen->kind), said));
}

}  // namespace sivo::background

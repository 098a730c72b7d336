#include "background/screen_awareness.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "chat/state/chat_state.h"
#include "chat/state/inflight_turns.h"
#include "core/base64.h"
#include "core/env.h"
#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "db/settings_store.h"
#include "desktop/node_desktop.h"
#include "desktop/screen_capture.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "operator/door/jobs.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "server/notification_queue.h"
#include "server/presence.h"

namespace sivo::background {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVisionPrompt =
    "In ONE short sentence, what is the user doing on this screen right now? Name the app and the task. "
    "If the screen is empty/idle, reply exactly: IDLE.";
// Users gone this long get no glances.
constexpr int64_t kAwayLimitSecs = 1800;

const Env& env_of(const server::AppState& state) { return *state.auth.env; }

// A chat completion on a loopback lane; the reply's first message text, or nothing. On the main
// lane, whose engine takes one prompt per slot, the request first waits its turn within its own
// limit and holds it until the answer is read; a request given no turn in time gives nothing.
// Blocking.
std::optional<std::string> ask_lane(server::AppState& state, uint16_t port, const json& body,
                                    std::chrono::milliseconds limit) {
  if (port == 0 || !state.http_client) return std::nullopt;
  std::string text = dump_json(body);
  const Clock& clock = state.http_client->clock();
  const std::chrono::steady_clock::time_point until = clock.steady_now() + limit;
  const std::optional<lanes::EngineTurn> turn =
      lanes::acquire_turn_for_body(lanes::GatedPort{&state.lanes->turn_gates, state.lanes->ports.main}, port,
                                   text, [&] { return clock.steady_now() >= until; });
  if (!turn) {
    log::out(fmt::format("[WorldSense] the lane on port {} gave no turn within {} ms", port, limit.count()));
    return std::nullopt;
  }
  const auto left = std::max<Clock::Duration>(until - clock.steady_now(), std::chrono::milliseconds(1));
  HttpRequest r = lanes::engine_chat_request(lanes::EngineDialect::openai, "http://127.0.0.1:" + std::to_string(port),
                                             &state.lanes->api_keys, port, std::move(text), left);
  r.no_proxy = true;
  auto got = state.http_client->fetch(std::move(r));
  if (!got) return std::nullopt;
  auto parsed = parse_json(got->body);
  if (!parsed) return std::nullopt;
  const json::json_pointer at("/choices/0/message/content");
  if (!parsed->contains(at) || !(*parsed)[at].is_string()) return std::nullopt;
  return (*parsed)[at].get<std::string>();
}

// The vision lane: SIVO_SCREEN_VISION_PORT when set (a lane run elsewhere), else ours on demand.
std::optional<uint16_t> vision_port(server::AppState& state) {
  if (auto fixed = env::whole_number(env_of(state), "SIVO_SCREEN_VISION_PORT");
      fixed && *fixed > 0 && *fixed < 65536)
    return static_cast<uint16_t>(*fixed);
  std::shared_ptr<lanes::LaneSupervisor> supervisor = state.lanes->supervisor.get();
  if (!supervisor) return std::nullopt;
  return supervisor->ensure_vision_lane();
}

}  // namespace

std::optional<uint64_t> read_setting_u64(db::Database& db, int64_t account, std::string_view key) {
  const auto stored = db::get_setting(db, nullptr, account, key);
  if (!stored) return std::nullopt;
  std::string_view t = text::trim(*stored);
  if (t.starts_with('+')) t.remove_prefix(1);
  uint64_t v = 0;
  const auto read = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || read.ec != std::errc{} || read.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

bool read_screen_awareness_enabled(db::Database& db, int64_t account) {
  const auto v = db::get_setting(db, nullptr, account, "screen_awareness_enabled");
  return v && (*v == "1" || *v == "true");
}

uint64_t read_screen_awareness_interval(db::Database& db, int64_t account, uint64_t floor_secs) {
  const auto v = read_setting_u64(db, account, "screen_awareness_interval_secs");
  if (!v) return 60;
  return std::clamp<uint64_t>(*v, floor_secs, 3600);
}

json screen_awareness_config_json(db::Database& db, int64_t account, int64_t now) {
  return json{{"enabled", read_screen_awareness_enabled(db, account)},
              {"interval_secs", read_screen_awareness_interval(db, account)},
              {"now", std::max<int64_t>(0, now)},
              {"snoozed_until", read_setting_u64(db, account, "screen_awareness_paused_until").value_or(0)}};
}

bool screen_awareness_power_ok(const server::PhonePresenceState& p) {
  return !p.battery_saver && !p.backgrounded && !p.low_battery && !p.hot &&
         (p.plugged || p.battery_pct >= 30.0f);
}

std::optional<uint32_t> highest_gpu_utilisation(std::string_view output) {
  std::optional<uint32_t> top;
  size_t at = 0;
  while (at <= output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string line;
    for (char c : output.substr(at, end - at))
      if (!std::isspace(static_cast<unsigned char>(c))) line += c;
    uint32_t v = 0;
    const auto read = std::from_chars(line.data(), line.data() + line.size(), v);
    if (!line.empty() && read.ec == std::errc{} && read.ptr == line.data() + line.size())
      top = std::max(top.value_or(0), v);
    at = end + 1;
  }
  return top;
}

bool probe_gpu_free(server::AppState& state) {
  const bool running =
      operator_::operator_jobs(state).live.read([](const std::optional<operator_::OperatorRecord>& slot) {
        return slot && !operator_::is_terminal_run_status(slot->status);
      });
  if (running) return false;
  ProcessSpec spec;
  spec.program = "nvidia-smi";
  spec.args = {"--query-gpu=utilization.gpu", "--format=csv,noheader,nounits"};
  spec.time_limit = std::chrono::seconds(10);
  spec.stdout_cap = 64 * 1024;
  const auto ran = run_process(spec);
  if (!ran || ran->exit_code != 0) return true;
  const auto top = highest_gpu_utilisation(ran->out);
  return !(top && *top >= 56);
}

std::optional<std::string> clean_screen_offer(std::string_view reply) {
  std::string last;
  size_t at = 0;
  while (at <= reply.size()) {
    size_t end = reply.find('\n', at);
    if (end == std::string_view::npos) end = reply.size();
    const std::string_view line = text::trim(reply.substr(at, end - at));
    if (!line.empty()) last = std::string(line);
    at = end + 1;
  }
  auto strip = [](char c) { return c == '"' || c == '\'' || c == '*' || c == '`'; };
  while (!last.empty() && strip(last.front())) last.erase(last.begin());
  while (!last.empty() && strip(last.back())) last.pop_back();
  if (last.empty() || last.size() > 200 || text::ascii_lower(last) == "none") return std::nullopt;
  return last;
}

boost::asio::awaitable<std::optional<std::string>> describe_screen_activity(server::AppState& state) {
  auto look = [&state]() -> std::optional<std::string> {
    desktop::DesktopControl& desk = desktop::node_desktop(state);
    const fs::path shot =
        desktop::private_picture_path(desk, "sivo-screenwatch-" + std::to_string(::getpid()));
    struct Remove {
      fs::path p;
      ~Remove() {
        std::error_code ec;
        fs::remove(p, ec);
      }
    } remove{shot};
    if (!desktop::capture_desktop_screenshot(desk, shot)) return std::nullopt;
    const auto bytes = read_whole_file(shot);
    if (!bytes) return std::nullopt;
    const auto port = vision_port(state);
    if (!port) return std::nullopt;
    const json content =
        json::array({json{{"text", kVisionPrompt}, {"type", "text"}},
                     json{{"image_url", {{"url", "data:image/png;base64," + base64_encode(*bytes)}}},
                          {"type", "image_url"}}});
    const json body = lanes::engine_chat_body({.model = "vl",
                                               .messages = json::array({json{{"content", content}, {"role", "user"}}}),
                                               .temperature = 0.2,
                                               .max_tokens = 80});
    const auto said = ask_lane(state, *port, body, std::chrono::seconds(40));
    if (!said) return std::nullopt;
    const std::string t(text::trim(*said));
    if (t.empty() || text::ascii_lower(t) == "idle") return std::nullopt;
    return t;
  };
  co_return co_await server::run_blocking_work(state, look);
}

boost::asio::awaitable<std::optional<std::string>> compose_screen_offer(server::AppState& state,
                                                                        std::string activity,
                                                                        std::chrono::milliseconds limit) {
  auto ask = [&state, activity, limit]() -> std::optional<std::string> {
    const std::string prompt = "The user is currently: " + activity +
                               ".\n\nYou are Sivo, a calm proactive assistant who only speaks up when truly "
                               "useful. If \xE2\x80\x94 and ONLY "
                               "if \xE2\x80\x94 there is a genuinely helpful, specific, easy-to-ignore thing "
                               "you could offer to do right now, "
                               "write ONE short friendly offer (max 110 characters, no preamble, no quotes). "
                               "If there is nothing clearly "
                               "worth interrupting for, reply with EXACTLY: NONE.";
    const json body = lanes::engine_chat_body({.messages = json::array({json{{"content", prompt}, {"role", "user"}}}),
                                               .temperature = 0.4,
                                               .max_tokens = 300});
    const auto said = ask_lane(state, state.lanes->ports.main, body, limit);
    if (!said) return std::nullopt;
    return clean_screen_offer(*said);
  };
  co_return co_await server::run_blocking_work(state, ask);
}

boost::asio::awaitable<void> run_screen_awareness_offers(std::shared_ptr<server::AppState> state,
                                                         server::TaskScope& scope) {
  const Env& env = env_of(*state);
  const auto first_wait = std::chrono::milliseconds(
      env::clamped_int(env, "SIVO_SCREEN_AWARENESS_FIRST_WAIT_MS", 30000, 0, 3600000));
  if (!co_await scope.sleep(first_wait)) co_return;
  const auto floor =
      static_cast<uint64_t>(env::clamped_int(env, "SIVO_SCREEN_AWARENESS_FLOOR_SECS", 20, 1, 3600));
  const int64_t gap = env::clamped_int(env, "SIVO_SCREEN_OFFER_GAP_SECS", 600, 1, 86400);
  while (!scope.cancelled()) {
    std::shared_ptr<db::Database> db = state->database;
    if (!db) co_return;
    auto interval = [db, floor] { return read_screen_awareness_interval(*db, kOwnerAccountId, floor); };
    const uint64_t secs = co_await server::run_blocking_work(*state, interval);
    if (!co_await scope.sleep(std::chrono::seconds(secs))) co_return;
    const int64_t now = unix_seconds(scope.clock().system_now());
    const int64_t last_chat =
        static_cast<int64_t>(chat::chat_state(*state).turns->inflight.frontdesk_last_ms() / 1000);
    if (last_chat == 0 || now - last_chat > kAwayLimitSecs) continue;
    struct Gate {
      bool enabled = false;
      std::optional<uint64_t> paused_until, last_offer;
    };
    auto read_gate = [db] {
      return Gate{read_screen_awareness_enabled(*db, kOwnerAccountId),
                  read_setting_u64(*db, kOwnerAccountId, "screen_awareness_paused_until"),
                  read_setting_u64(*db, kOwnerAccountId, "screen_awareness_last_offer")};
    };
    const Gate g = co_await server::run_blocking_work(*state, read_gate);
    if (!g.enabled) continue;
    if (g.paused_until && static_cast<uint64_t>(now) < *g.paused_until) continue;
    // The phone's last report, else this machine's own power; neither known: no glance.
    const auto presence = server::current_presence(state->presence.snapshot(), env, static_cast<uint64_t>(now));
    if (!presence || !screen_awareness_power_ok(*presence)) continue;
    auto free = [state] { return probe_gpu_free(*state); };
    if (!co_await server::run_blocking_work(*state, free)) continue;
    const auto activity = co_await describe_screen_activity(*state);
    if (!activity) continue;
    const int64_t seen = unix_seconds(scope.clock().system_now());
    if (g.last_offer && seen - static_cast<int64_t>(*g.last_offer) < gap) continue;
    const auto offer = co_await compose_screen_offer(*state, *activity);
    if (!offer) continue;
    server::push_notification(*state, kOwnerAccountId, "proactive_help", *offer);
    auto remember = [db, seen] {
      (void)db::upsert_setting(*db, nullptr, kOwnerAccountId, "screen_awareness_last_offer",
                               std::to_string(seen));
      return true;
    };
    co_await server::run_blocking_work(*state, remember);
    log::out(fmt::format("[WorldSense] screen offer -> {}", *offer));
  }
}

}  // namespace sivo::background

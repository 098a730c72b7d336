#include "api/operator/self_update_routes.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/route_rows.h"
#include "api/operator/route_kit.h"
#include "background/person_activity.h"
#include "core/json.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/time.h"
#include "core/whole_file.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "http/query_params.h"
#include "operator/jobs/job_pump.h"
#include "self_update/update_candidate.h"
#include "self_update/update_install.h"
#include "self_update/update_signature.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "server/self_update_receipt.h"

namespace sivo::api::operator_routes {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using nlohmann::json;

fs::path running_executable() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

json receipt_view(const fs::path& exe) {
  const auto text = read_whole_file(exe.parent_path() / server::kUpdateReceiptFileName);
  const auto receipt = text ? server::parse_update_receipt(*text) : std::nullopt;
  if (!receipt) return nullptr;
  return {{"installed_at", receipt->installed_at},
          {"previous_sha256", receipt->previous_sha256},
          {"previous_path", receipt->previous_path},
          {"installed_sha256", receipt->installed_sha256},
          {"proved_healthy", receipt->proved_healthy}};
}

// The staged build as the page shows it: whether it installs itself, should be offered, or
// nothing is to be said.
json staged_view(server::AppState& state, const fs::path& exe, bool work_in_flight, int64_t now_unix) {
  namespace su = self_update;
  db::Database* db = state.database.get();
  const bool enabled =
      db && su::self_update_switch_on(db::read_setting_row(*db, kOwnerAccountId, "self_update_enabled"));
  json view = {{"enabled", enabled}, {"ok", true}, {"show", "nothing"}, {"version", std::string(su::kAppVersion)}};
  if (exe.empty()) return view;
  const std::string watch = db ? db::read_setting_row(*db, kOwnerAccountId, "self_update_watch_dirs").value_or("") : "";
  const auto candidate = su::find_update_candidate(su::list_update_search_dirs(exe, watch), exe.filename().string());
  if (!candidate) return view;
  su::SelfUpdateConditions conditions;
  conditions.enabled = true;  // what would hold it if the owner let it in
  conditions.running_fingerprint = su::cached_file_fingerprint(exe);
  conditions.work_in_flight = work_in_flight;
  // Idle from the latest of the person's clocks (the page, the chat, operator work); a chat turn
  // being answered means they are here.
  const background::PersonActivity person = background::read_person_activity(state);
  conditions.idle_seconds = person.idle_seconds(now_unix);
  conditions.idle_window_secs = su::self_update_idle_window_secs(node_env(state));
  conditions.someone_is_here = person.chat_turn_in_flight;
  const su::UpdateDecision decision = su::decide_self_update(candidate, conditions);
  const auto* hold = std::get_if<su::HoldReason>(&decision);
  const bool waits = hold && (*hold == su::HoldReason::work_in_flight || *hold == su::HoldReason::someone_is_here);
  view["running"] = conditions.running_fingerprint ? json(*conditions.running_fingerprint) : json();
  view["holding"] = nullptr;
  view["staged"] = nullptr;
  if (hold && !waits) return view;
  view["staged"] = {{"commit", candidate->commit ? json(*candidate->commit) : json()},
                    {"path", candidate->path.string()},
                    {"sha256", candidate->fingerprint},
                    {"size_bytes", candidate->size_bytes}};
  if (waits && enabled) {
    view["show"] = "will_install_itself";
    view["holding"] = *hold == su::HoldReason::work_in_flight ? "work_in_flight" : "someone_is_here";
  } else {
    view["show"] = "ask_to_install";
  }
  return view;
}

// Also the page's report of the person: `idle` seconds since their last input while the page is
// `visible` raises the page's activity clock, one of those the install waits out.
awaitable<http::Response> get_self_update(http::Request& request, server::AppState& state) {
  const Env& env = node_env(state);
  const int64_t now = unix_seconds(state.auth.clock->system_now());
  if (auto idle = http::last_query_value(request.query, "idle")) {
    const std::string visible(text::trim(http::last_query_value(request.query, "visible").value_or("1")));
    const std::string t(text::trim(*idle));
    const bool number = !t.empty() && t.size() <= 18 && std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; });
    if (number && visible != "0" && visible != "false" && visible != "no") {
      const int64_t seconds = std::stoll(t);
      if (seconds < now) state.activity.note_ui_activity(now - seconds);
    }
  }
  const bool busy = operator_::operator_jobs_at_capacity(state, 1);
  auto view = [&env, &state, busy, now] {
    const fs::path exe = running_executable();
    json out = staged_view(state, exe, busy, now);
    out["state"] = "running";
    out["executable"] = exe.string();
    out["fingerprint"] = self_update::cached_file_fingerprint(exe).value_or("");
    out["under_launcher"] = env.get("SIVO_LAUNCHER_PID").has_value();
    out["receipt"] = receipt_view(exe);
    return out;
  };
  co_return common::json_answer(200, co_await server::run_blocking_work(state, view));
}

awaitable<http::Response> post_self_update_install(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  if (!body.is_object() || !body.contains("path") || !body["path"].is_string())
    co_return common::json_answer(400, json{{"error", "path is required"}});
  if (!state.database || state.database->is_in_memory())
    co_return common::json_answer(503, json{{"error", "no data folder to check the build in"}});
  const Env& env = node_env(state);
  const fs::path data_dir = fs::path(state.database->path()).parent_path();
  self_update::InstallRequest install;
  install.executable = running_executable();
  install.candidate = fs::path(body["path"].get<std::string>());
  install.keys_folder = self_update::update_keys_folder(env, data_dir);
  if (auto root = ensure_private_temp_root(data_dir)) install.temp_root = *root;
  install.now_unix =
      static_cast<uint64_t>(std::max<int64_t>(unix_seconds(state.auth.clock->system_now()), 0));
  install.under_launcher = env.get("SIVO_LAUNCHER_PID").has_value();
  auto run = [install] { return self_update::install_signed_update(install); };
  const self_update::InstallOutcome outcome = co_await server::run_blocking_work(state, run);
  if (!outcome.held.empty()) {
    log::out("[SelfUpdate] a build is staged, holding: " + outcome.held + " (" + outcome.detail + ")");
    co_return common::json_answer(
        409, json{{"installed", false}, {"held", outcome.held}, {"detail", outcome.detail}});
  }
  if (!outcome.error.empty())
    co_return common::json_answer(500, json{{"installed", false}, {"error", outcome.error}});
  const server::UpdateReceipt& r = *outcome.receipt;
  log::out("[SelfUpdate] installed " + r.installed_sha256 + " (from an unnamed commit), keeping " +
           r.previous_sha256 + " at " + r.previous_path + "; stopping so the launcher starts it");
  // The node stops in order (its stop signal, as an operator's would) once this answer is on its
  // way; the launcher then starts the new build.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(::getpid(), SIGTERM);
  }).detach();
  co_return common::json_answer(200, json{{"installed", true},
                                          {"installed_sha256", r.installed_sha256},
                                          {"previous_sha256", r.previous_sha256}});
}

}  // namespace

server::RouteTable self_update_routes() {
  const common::PlainRow rows[] = {
      {"GET", "/api/self_update", get_self_update},
      {"POST", "/api/self_update/install", post_self_update_install},
  };
  return common::rows_with_access(server::RouteAccess::owner_sign_in, rows);
}

}  // namespace sivo::api::operator_routes

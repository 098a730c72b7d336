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
#include "core/text.h"
#include "core/time.h"
#include "core/whole_file.h"
#include "db/settings_store.h"
#include "http/query_params.h"
#include "operator/door/jobs.h"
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
  const bool busy = operator_::operator_jobs_at_capacity(operator_::operator_jobs(state), 1);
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

// What the owner's install request came to: a held or failed install, or the build put in place.
struct AskedInstall {
  json answer;
  int status = 200;
  std::optional<server::UpdateReceipt> receipt;
};

// The newest staged build, decided as the node's own pass decides it except that the person
// asking stands in for the quiet moment and the switch: no idle wait, nobody counted as here, on.
// `allow_downgrade_to` is the owner's leave, by name, for an older build (or one whose statement
// names no version) to go in.
AskedInstall install_staged_build(server::AppState& state, const fs::path& exe, bool work_in_flight,
                                  const std::optional<std::string>& allow_downgrade_to) {
  namespace su = self_update;
  const auto held = [](std::string_view reason) {
    return AskedInstall{.answer = {{"holding", std::string(reason)}, {"ok", false}, {"restarting", false}}};
  };
  db::Database* db = state.database.get();
  if (!db || db->is_in_memory())
    return AskedInstall{.answer = {{"error", "no data folder to check the build in"}, {"ok", false}}};
  const std::string watch = db::read_setting_row(*db, kOwnerAccountId, "self_update_watch_dirs").value_or("");
  const auto candidate = su::find_update_candidate(su::list_update_search_dirs(exe, watch), exe.filename().string());
  su::SelfUpdateConditions conditions;
  conditions.enabled = true;
  conditions.idle_seconds = UINT64_MAX;
  conditions.someone_is_here = false;
  conditions.running_fingerprint = su::cached_file_fingerprint(exe);
  conditions.work_in_flight = work_in_flight;
  const su::UpdateDecision decision = su::decide_self_update(candidate, conditions);
  if (const auto* hold = std::get_if<su::HoldReason>(&decision)) return held(su::hold_reason_json(*hold));

  const Env& env = node_env(state);
  const fs::path data_dir = fs::path(db->path()).parent_path();
  su::InstallRequest install = su::node_install_request(env, *state.auth.clock, exe, candidate->path, data_dir);
  install.commit = candidate->commit;
  install.allow_downgrade_to = allow_downgrade_to;
  su::InstallOutcome outcome = su::install_signed_update(install);
  // The lock an install holds is the worker's own, so a request that went away cannot leave it set.
  if (outcome.held == "install_running")
    return AskedInstall{.answer = {{"error", "an install is already running"}, {"ok", false}}, .status = 409};
  if (!outcome.held.empty()) {
    log::out("[SelfUpdate] a person asked for an install and it is held: " + outcome.held + " (" + outcome.detail +
             ")");
    AskedInstall answer = held(outcome.held);
    // An older build is one the owner may still ask for: the answer tells them how.
    if (outcome.held == "downgrade") answer.answer["error"] = outcome.detail;
    return answer;
  }
  if (!outcome.error.empty() || !outcome.receipt) {
    log::out("[SelfUpdate] a person asked for an install and it could not be done: " + outcome.error);
    return AskedInstall{.answer = {{"error", outcome.error}, {"ok", false}}};
  }
  server::UpdateReceipt r = *outcome.receipt;
  if (!r.installed_commit) r.installed_commit = candidate->commit;
  log::out("[SelfUpdate] a person asked for " + r.installed_sha256 + " to be installed; it is in place, keeping " +
           r.previous_sha256 + " at " + r.previous_path);
  json receipt = {{"installed_at", r.installed_at},
                  {"installed_commit", r.installed_commit ? json(*r.installed_commit) : json()},
                  {"installed_sha256", r.installed_sha256},
                  {"previous_path", r.previous_path},
                  {"previous_sha256", r.previous_sha256},
                  {"proved_healthy", r.proved_healthy}};
  return AskedInstall{.answer = {{"installed", std::move(receipt)}, {"ok", true}, {"restarting", true}},
                      .receipt = std::move(r)};
}

awaitable<http::Response> post_self_update_install(http::Request& request, server::AppState& state) {
  // The body is optional; when there is one it is a JSON object, which may name an older build the
  // owner wants installed anyway.
  std::optional<std::string> allow_downgrade_to;
  if (!text::trim(request.body).empty()) {
    auto parsed = common::object_json_body(request);
    if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
    const json body = std::get<json>(std::move(parsed));
    if (body.contains("allow_downgrade_to") && !body["allow_downgrade_to"].is_null()) {
      const auto named = common::string_member(body, "allow_downgrade_to");
      if (!named || text::trim(*named).empty())
        co_return common::json_answer(
            400, json{{"error", "allow_downgrade_to names the build by its version (or its fingerprint)"},
                      {"ok", false}});
      allow_downgrade_to = std::string(text::trim(*named));
    }
  }
  const fs::path exe = running_executable();
  if (exe.empty())
    co_return common::json_answer(
        200, json{{"error", "this session cannot locate the program it is running, so it will not replace it"},
                  {"ok", false}});
  const bool busy = operator_::operator_jobs_at_capacity(operator_::operator_jobs(state), 1);
  auto run = [&state, exe, busy, allow_downgrade_to] {
    return install_staged_build(state, exe, busy, allow_downgrade_to);
  };
  AskedInstall asked = co_await server::run_blocking_work(state, run);
  if (asked.receipt) {
    // The node stops in order (its own stop signal, as an operator's would) once this answer is
    // on its way; the launcher then starts the new build.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }
  co_return common::json_answer(asked.status, std::move(asked.answer));
}

}  // namespace

server::RouteTable self_update_routes() {
  const common::PlainRow rows[] = {
      {"GET", "/api/self_update", get_self_update},
      {"POST", "/api/self_update/install", post_self_update_install},
  };
  server::RouteTable table = common::rows_with_access(server::RouteAccess::owner_sign_in, rows);
  // Installing an update is a way out of a database that could only be opened in memory: the
  // guard that refuses writes then lets it through.
  for (server::RouteRow& row : table)
    if (row.path == "/api/self_update/install") row.repair = true;
  return table;
}

}  // namespace sivo::api::operator_routes

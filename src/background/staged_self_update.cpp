#include "background/staged_self_update.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "background/person_activity.h"
#include "core/env.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "operator/door/jobs.h"
#include "operator/door/run.h"
#include "self_update/update_candidate.h"
#include "self_update/update_install.h"
#include "self_update/update_signature.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "server/self_update_receipt.h"

namespace sivo::background {

namespace fs = std::filesystem;
namespace su = sivo::self_update;

namespace {

// What one check found: nothing to say, a line to print, or an installed build.
struct CheckResult {
  std::string line;
  bool installed = false;
};

CheckResult check_once(server::AppState& state, const Env& env, bool work_in_flight) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !state.database || state.database->is_in_memory()) return {};
  db::Database& db = *state.database;
  const std::string watch = db::read_setting_row(db, kOwnerAccountId, "self_update_watch_dirs").value_or("");
  const auto candidate = su::find_update_candidate(su::list_update_search_dirs(exe, watch), exe.filename().string());
  if (!candidate) return {};
  su::SelfUpdateConditions conditions;
  conditions.enabled = su::self_update_switch_on(db::read_setting_row(db, kOwnerAccountId, "self_update_enabled"));
  conditions.running_fingerprint = su::cached_file_fingerprint(exe);
  conditions.work_in_flight = work_in_flight;
  // Idle from the latest of the person's clocks (the page's report, the last chat activity, the
  // last operator work they asked for); nothing seen means nobody was seen. A chat turn being
  // answered right now means they are here.
  const PersonActivity person = read_person_activity(state);
  conditions.idle_seconds = person.idle_seconds(unix_seconds(state.auth.clock->system_now()));
  conditions.idle_window_secs = su::self_update_idle_window_secs(env);
  conditions.someone_is_here = person.chat_turn_in_flight;
  const su::UpdateDecision decision = su::decide_self_update(candidate, conditions);
  if (const auto* hold = std::get_if<su::HoldReason>(&decision)) {
    if (*hold == su::HoldReason::no_candidate || *hold == su::HoldReason::already_running ||
        *hold == su::HoldReason::not_enabled)
      return {};
    return {"[SelfUpdate] a build is staged, holding: " + std::string(su::hold_reason_name(*hold))};
  }
  const fs::path data_dir = fs::path(db.path()).parent_path();
  su::InstallRequest install = su::node_install_request(env, *state.auth.clock, exe, candidate->path, data_dir);
  install.commit = candidate->commit;
  const su::InstallOutcome outcome = su::install_signed_update(install);
  if (!outcome.held.empty()) return {"[SelfUpdate] a build is staged, holding: " + outcome.held};
  if (!outcome.error.empty() || !outcome.receipt)
    return {"[SelfUpdate] a build was staged and could not be installed: " + outcome.error};
  const server::UpdateReceipt& r = *outcome.receipt;
  return {"[SelfUpdate] installed " + r.installed_commit.value_or("an unnamed commit") + " (from " +
              candidate->path.string() + "), keeping " + r.previous_sha256 + " at " + r.previous_path +
              "; stopping so the launcher starts it",
          true};
}

}  // namespace

boost::asio::awaitable<void> run_staged_update_install(std::shared_ptr<server::AppState> state,
                                                       server::TaskScope& scope) {
  const Env& env = operator_::operator_env(*state);
  const std::chrono::seconds gap(env::clamped_int(env, "SIVO_SELF_UPDATE_CHECK_SECS", 600, 1, 86400));
  while (true) {
    const bool go_on = co_await scope.sleep(gap);
    if (!go_on) co_return;
    const bool busy = operator_::operator_jobs_at_capacity(operator_::operator_jobs(*state), 1);
    auto check = [&state, &env, busy] { return check_once(*state, env, busy); };
    const CheckResult result = co_await server::run_blocking_work(*state, check);
    if (!result.line.empty()) log::out(result.line);
    if (result.installed) {
      // The node stops in order (its own stop signal), so the launcher starts the new build.
      ::kill(::getpid(), SIGTERM);
      co_return;
    }
  }
}

}  // namespace sivo::background

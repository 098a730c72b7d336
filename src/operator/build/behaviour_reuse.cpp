#include "operator/build/behaviour_reuse.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "core/env_table.h"
#include "core/log.h"
#include "operator/gates/page_check_reuse.h"
#include "operator/model/operator_state.h"

namespace sivo::operator_::build {

namespace asio = boost::asio;

namespace {

// "path|game|sha256-hex": a verdict in game mode is never served for app mode. Empty when the page
// cannot be read.
std::string behaviour_key(const std::filesystem::path& page, bool is_game) {
  const std::string page_key = gates::page_verdict_key(page);
  if (page_key.empty()) return {};
  const size_t bar = page_key.rfind('|');
  return page.string() + (is_game ? "|true|" : "|false|") + page_key.substr(bar + 1);
}

constexpr int kRetries = 2;

}  // namespace

std::chrono::milliseconds behaviour_retry_pause(const Env& env) {
  return env::milliseconds(env, "SIVO_BEHAVIOR_RETRY_PAUSE_MS");
}

BehaviourCheck verify_behaviour_with_reuse(BehaviourCheck check, std::chrono::milliseconds retry_pause,
                                           std::shared_ptr<BehaviourVerdicts> kept) {
  if (!check) return {};
  if (!kept) kept = std::make_shared<BehaviourVerdicts>();
  return [check = std::move(check), retry_pause, kept = std::move(kept)](
             std::filesystem::path page, bool is_game,
             std::shared_ptr<CancelToken> cancel) -> asio::awaitable<CheckResult> {
    const std::string key = behaviour_key(page, is_game);
    if (!key.empty()) {
      if (std::optional<CheckResult> known = kept->find(key)) {
        log::out("[Verify] behaviour verdict reused - " + page.string() +
                 " unchanged since it was last verified");
        co_return *known;
      }
    }
    CheckResult verdict = co_await check(page, is_game, cancel);
    for (int retry = 0; verdict.outcome == CheckResult::Outcome::not_judged && retry < kRetries; ++retry) {
      // A cancelled run is not asked again.
      if (cancel && cancel->is_cancelled()) break;
      asio::steady_timer pause(co_await asio::this_coro::executor, retry_pause);
      co_await pause.async_wait(asio::use_awaitable);
      verdict = co_await check(page, is_game, cancel);
    }
    if (verdict.outcome != CheckResult::Outcome::not_judged && !key.empty()) kept->keep(key, verdict);
    co_return verdict;
  };
}

std::shared_ptr<gates::PageVerdicts> node_page_verdicts(server::AppState& state) {
  OperatorState& os = operator_state(state);
  std::lock_guard lock(os.verdicts_mutex);
  if (!os.page_verdicts) os.page_verdicts = std::make_shared<gates::PageVerdicts>();
  return os.page_verdicts;
}

std::shared_ptr<BehaviourVerdicts> node_behaviour_verdicts(server::AppState& state) {
  OperatorState& os = operator_state(state);
  std::lock_guard lock(os.verdicts_mutex);
  if (!os.behaviour_verdicts) os.behaviour_verdicts = std::make_shared<BehaviourVerdicts>();
  return os.behaviour_verdicts;
}

}  // namespace sivo::operator_::build

#include "operator/builder/behavior_reuse.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "core/env_table.h"
#include "core/log.h"
#include "operator/model/operator_state.h"
#include "operator/run_gates/page_check_reuse.h"

namespace sivo::operator_::builder {

namespace asio = boost::asio;

namespace {

// "path|game|sha256-hex": a verdict in game mode is never served for app mode. Empty when the page
// cannot be read.
std::string behavior_key(const std::filesystem::path& page, bool is_game) {
  const std::string page_key = run_gates::page_verdict_key(page);
  if (page_key.empty()) return {};
  const size_t bar = page_key.rfind('|');
  return page.string() + (is_game ? "|true|" : "|false|") + page_key.substr(bar + 1);
}

constexpr int kRetries = 2;

}  // namespace

std::chrono::milliseconds behavior_retry_pause(const Env& env) {
  return env::milliseconds(env, "SIVO_BEHAVIOR_RETRY_PAUSE_MS");
}

BehaviorCheck verify_behavior_with_reuse(BehaviorCheck check, std::chrono::milliseconds retry_pause,
                                           std::shared_ptr<BehaviorVerdicts> kept) {
  if (!check) return {};
  if (!kept) kept = std::make_shared<BehaviorVerdicts>();
  return [check = std::move(check), retry_pause, kept = std::move(kept)](
             std::filesystem::path page, bool is_game,
             std::shared_ptr<CancelToken> cancel) -> asio::awaitable<CheckResult> {
    const std::string key = behavior_key(page, is_game);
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

std::shared_ptr<run_gates::PageVerdicts> node_page_verdicts(OperatorState& os) {
  std::lock_guard lock(os.verdicts_mutex);
  if (!os.page_verdicts) os.page_verdicts = std::make_shared<run_gates::PageVerdicts>();
  return os.page_verdicts;
}

std::shared_ptr<BehaviorVerdicts> node_behavior_verdicts(OperatorState& os) {
  std::lock_guard lock(os.verdicts_mutex);
  if (!os.behavior_verdicts) os.behavior_verdicts = std::make_shared<BehaviorVerdicts>();
  return os.behavior_verdicts;
}

}  // namespace sivo::operator_::builder

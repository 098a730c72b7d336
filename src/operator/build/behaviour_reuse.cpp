#include "operator/build/behaviour_reuse.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "core/env_table.h"
#include "core/log.h"
#include "operator/gates/page_check_reuse.h"

namespace sivo::operator_::build {

namespace asio = boost::asio;

namespace {

struct BehaviourTable {
  std::mutex mutex;
  std::map<std::string, CheckResult> verdicts;
};

BehaviourTable& table() {
  static BehaviourTable t;
  return t;
}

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

BehaviourCheck verify_behaviour_with_reuse(BehaviourCheck check, std::chrono::milliseconds retry_pause) {
  if (!check) return {};
  return [check = std::move(check), retry_pause](
             std::filesystem::path page, bool is_game,
             std::shared_ptr<CancelToken> cancel) -> asio::awaitable<CheckResult> {
    const std::string key = behaviour_key(page, is_game);
    if (!key.empty()) {
      std::lock_guard lock(table().mutex);
      if (auto it = table().verdicts.find(key); it != table().verdicts.end()) {
        log::out("[Verify] behaviour verdict reused - " + page.string() +
                 " unchanged since it was last verified");
        co_return it->second;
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
    if (verdict.outcome != CheckResult::Outcome::not_judged && !key.empty()) {
      std::lock_guard lock(table().mutex);
      if (table().verdicts.size() > kBehaviourVerdictsKept) table().verdicts.clear();
      table().verdicts[key] = verdict;
    }
    co_return verdict;
  };
}

void forget_behaviour_verdicts() {
  std::lock_guard lock(table().mutex);
  table().verdicts.clear();
}

}  // namespace sivo::operator_::build

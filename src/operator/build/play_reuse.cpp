#include "operator/build/play_reuse.h"

#include <map>
#include <mutex>

#include "core/log.h"
#include "operator/gates/page_check_reuse.h"

namespace sivo::operator_::build {

namespace asio = boost::asio;

namespace {

// The last verdict of each page path with the key (path and SHA-256) of the bytes it judged.
template <typename Verdict>
struct LastVerdicts {
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, Verdict>> by_path;

  std::optional<Verdict> find(const std::filesystem::path& page, const std::string& key) {
    if (key.empty()) return std::nullopt;
    std::lock_guard lock(mutex);
    const auto it = by_path.find(page.string());
    if (it == by_path.end() || it->second.first != key) return std::nullopt;
    return it->second.second;
  }
  // A verdict of a page that could not be read, or that changed while it was judged, is not kept.
  void keep(const std::filesystem::path& page, const std::string& key, Verdict verdict) {
    std::lock_guard lock(mutex);
    if (key.empty() || gates::page_verdict_key(page) != key) {
      by_path.erase(page.string());
      return;
    }
    if (by_path.size() >= kPlayVerdictsKept && !by_path.contains(page.string())) by_path.clear();
    by_path[page.string()] = {key, std::move(verdict)};
  }
};

}  // namespace

GameplayCheck verify_gameplay_with_reuse(GameplayCheck check) {
  if (!check) return {};
  auto kept = std::make_shared<LastVerdicts<CheckResult>>();
  return [check = std::move(check), kept](
             std::filesystem::path page,
             std::shared_ptr<CancelToken> cancel) -> asio::awaitable<CheckResult> {
    const std::string key = gates::page_verdict_key(page);
    if (std::optional<CheckResult> verdict = kept->find(page, key)) {
      log::out("[Verify] gameplay verdict reused - " + page.string() + " unchanged since it was last played");
      co_return *verdict;
    }
    CheckResult verdict = co_await check(page, cancel);
    if (verdict.status != CheckResult::Status::not_judged) kept->keep(page, key, verdict);
    co_return verdict;
  };
}

BehaviourProbeCheck probe_behaviour_with_reuse(BehaviourProbeRun probe) {
  if (!probe) return {};
  auto kept = std::make_shared<LastVerdicts<std::optional<std::string>>>();
  return [probe = std::move(probe), kept](
             std::filesystem::path page,
             std::shared_ptr<CancelToken> cancel) -> asio::awaitable<std::optional<std::string>> {
    const std::string key = gates::page_verdict_key(page);
    if (std::optional<std::optional<std::string>> reason = kept->find(page, key)) {
      log::out("[Verify] behaviour probe verdict reused - " + page.string() +
               " unchanged since it was last probed");
      co_return *reason;
    }
    verify::BehaviourProbeOutcome outcome = co_await probe(page, cancel);
    if (outcome.judged) kept->keep(page, key, outcome.reason);
    co_return outcome.reason;
  };
}

}  // namespace sivo::operator_::build

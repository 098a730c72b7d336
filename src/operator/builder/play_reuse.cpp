#include "operator/builder/play_reuse.h"

#include <map>
#include <mutex>

#include "core/log.h"
#include "operator/run_gates/page_check_reuse.h"

namespace sivo::operator_::builder {

namespace asio = boost::asio;

namespace {

// Verdicts by "path|sha256" of the bytes they judged.
template <typename Verdict>
struct KeptVerdicts {
  std::mutex mutex;
  std::map<std::string, Verdict> by_key;

  std::optional<Verdict> find(const std::string& key) {
    if (key.empty()) return std::nullopt;
    std::lock_guard lock(mutex);
    const auto it = by_key.find(key);
    if (it == by_key.end()) return std::nullopt;
    return it->second;
  }
  // A verdict of a page that could not be read, or that changed while it was judged (its bytes'
  // key is no longer `bytes`), is not kept.
  void keep(const std::filesystem::path& page, const std::string& key, const std::string& bytes,
            Verdict verdict) {
    if (key.empty() || run_gates::page_verdict_key(page) != bytes) return;
    std::lock_guard lock(mutex);
    if (by_key.size() >= kPlayVerdictsKept && !by_key.contains(key)) by_key.clear();
    by_key[key] = std::move(verdict);
  }
};

struct PlayedVerdict {
  CheckResult verdict;
  std::optional<nlohmann::json> record;
};

}  // namespace

ReusedGameplay verify_gameplay_with_reuse(GameplayCheck check, GameplayRecord latest) {
  if (!check) return {};
  auto kept = std::make_shared<KeptVerdicts<PlayedVerdict>>();
  ReusedGameplay reused;
  reused.check = [check = std::move(check), kept, latest](
                     std::filesystem::path page,
                     std::shared_ptr<CancelToken> cancel) -> asio::awaitable<CheckResult> {
    const std::string key = run_gates::page_verdict_key(page);
    if (std::optional<PlayedVerdict> played = kept->find(key)) {
      log::out("[Verify] gameplay verdict reused - " + page.string() + " unchanged since it was last played");
      co_return played->verdict;
    }
    CheckResult verdict = co_await check(page, cancel);
    if (verdict.outcome != CheckResult::Outcome::not_judged)
      kept->keep(page, key, key, {.verdict = verdict, .record = latest ? latest(page) : std::nullopt});
    co_return verdict;
  };
  reused.record = [kept, latest](std::filesystem::path page) -> std::optional<nlohmann::json> {
    if (std::optional<PlayedVerdict> played = kept->find(run_gates::page_verdict_key(page));
        played && played->record)
      return played->record;
    return latest ? latest(page) : std::nullopt;
  };
  return reused;
}

BehaviorProbeCheck probe_behavior_with_reuse(BehaviorProbeRun probe) {
  if (!probe) return {};
  auto kept = std::make_shared<KeptVerdicts<std::optional<std::string>>>();
  return [probe = std::move(probe), kept](
             std::filesystem::path page,
             std::shared_ptr<CancelToken> cancel) -> asio::awaitable<std::optional<std::string>> {
    const std::string key = run_gates::page_verdict_key(page);
    if (std::optional<std::optional<std::string>> reason = kept->find(key)) {
      log::out("[Verify] behaviour probe verdict reused - " + page.string() +
               " unchanged since it was last probed");
      co_return *reason;
    }
    verify::BehaviorProbeOutcome outcome = co_await probe(page, cancel);
    if (outcome.judged) kept->keep(page, key, key, outcome.reason);
    co_return outcome.reason;
  };
}

RenderCheck render_with_reuse(RenderCheck render) {
  if (!render) return {};
  auto kept = std::make_shared<KeptVerdicts<run_gates::PageCheckVerdict>>();
  return [render = std::move(render), kept](std::filesystem::path page,
                                            bool expects_canvas) -> asio::awaitable<run_gates::PageCheckVerdict> {
    const std::string bytes = run_gates::page_verdict_key(page);
    const std::string key = bytes.empty() ? bytes : bytes + (expects_canvas ? "|canvas" : "|page");
    if (std::optional<run_gates::PageCheckVerdict> verdict = kept->find(key)) {
      log::out("[Verify] render verdict reused - " + page.string() + " unchanged since it was last rendered");
      co_return *verdict;
    }
    run_gates::PageCheckVerdict verdict = co_await render(page, expects_canvas);
    if (verdict.outcome != run_gates::PageCheckVerdict::Outcome::not_run) kept->keep(page, key, bytes, verdict);
    co_return verdict;
  };
}

}  // namespace sivo::operator_::builder

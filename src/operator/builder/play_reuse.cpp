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

struct ReusedGameplay::Table : KeptVerdicts<PlayedVerdict> {};
struct ReusedBehaviorProbe::Table : KeptVerdicts<std::optional<std::string>> {};
struct ReusedRender::Table : KeptVerdicts<run_gates::PageCheckVerdict> {};

namespace {

// Each check runs over its own shares of the player and the table, so a check still running
// when its holder is gone keeps what it uses.
asio::awaitable<CheckResult> play_with_reuse(std::shared_ptr<GameplayPlayer> player,
                                             std::shared_ptr<ReusedGameplay::Table> kept,
                                             std::filesystem::path page,
                                             std::shared_ptr<CancelToken> cancel) {
  const std::string key = run_gates::page_verdict_key(page);
  if (std::optional<PlayedVerdict> played = kept->find(key)) {
    log::out("[Verify] gameplay verdict reused - " + page.string() + " unchanged since it was last played");
    co_return played->verdict;
  }
  auto playing = player->play(page, cancel);
  CheckResult verdict = co_await std::move(playing);
  if (verdict.outcome != CheckResult::Outcome::not_judged)
    kept->keep(page, key, key, {.verdict = verdict, .record = player->latest_record(page)});
  co_return verdict;
}

asio::awaitable<std::optional<std::string>> probe_with_reuse(std::shared_ptr<BehaviorProber> prober,
                                                             std::shared_ptr<ReusedBehaviorProbe::Table> kept,
                                                             std::filesystem::path page,
                                                             std::shared_ptr<CancelToken> cancel) {
  const std::string key = run_gates::page_verdict_key(page);
  if (std::optional<std::optional<std::string>> reason = kept->find(key)) {
    log::out("[Verify] behaviour probe verdict reused - " + page.string() +
             " unchanged since it was last probed");
    co_return *reason;
  }
  auto probing = prober->probe(page, cancel);
  verify::BehaviorProbeOutcome outcome = co_await std::move(probing);
  if (outcome.judged) kept->keep(page, key, key, outcome.reason);
  co_return outcome.reason;
}

asio::awaitable<run_gates::PageCheckVerdict> render_with_reuse(std::shared_ptr<PageRenderer> renderer,
                                                               std::shared_ptr<ReusedRender::Table> kept,
                                                               std::filesystem::path page,
                                                               bool expects_canvas) {
  const std::string bytes = run_gates::page_verdict_key(page);
  const std::string key = bytes.empty() ? bytes : bytes + (expects_canvas ? "|canvas" : "|page");
  if (std::optional<run_gates::PageCheckVerdict> verdict = kept->find(key)) {
    log::out("[Verify] render verdict reused - " + page.string() + " unchanged since it was last rendered");
    co_return *verdict;
  }
  auto rendering = renderer->render(page, expects_canvas);
  run_gates::PageCheckVerdict verdict = co_await std::move(rendering);
  if (verdict.outcome != run_gates::PageCheckVerdict::Outcome::not_run) kept->keep(page, key, bytes, verdict);
  co_return verdict;
}

}  // namespace

std::optional<nlohmann::json> GameplayPlayer::latest_record(std::filesystem::path) { return std::nullopt; }

ReusedGameplay::ReusedGameplay(std::shared_ptr<GameplayPlayer> player)
    : player_(std::move(player)), kept_(player_ ? std::make_shared<Table>() : nullptr) {}

asio::awaitable<CheckResult> ReusedGameplay::check(std::filesystem::path page,
                                                   std::shared_ptr<CancelToken> cancel) const {
  return play_with_reuse(player_, kept_, std::move(page), std::move(cancel));
}

std::optional<nlohmann::json> ReusedGameplay::record(std::filesystem::path page) const {
  if (!player_) return std::nullopt;
  if (std::optional<PlayedVerdict> played = kept_->find(run_gates::page_verdict_key(page));
      played && played->record)
    return played->record;
  return player_->latest_record(std::move(page));
}

ReusedBehaviorProbe::ReusedBehaviorProbe(std::shared_ptr<BehaviorProber> prober)
    : prober_(std::move(prober)), kept_(prober_ ? std::make_shared<Table>() : nullptr) {}

asio::awaitable<std::optional<std::string>> ReusedBehaviorProbe::check(
    std::filesystem::path page, std::shared_ptr<CancelToken> cancel) const {
  return probe_with_reuse(prober_, kept_, std::move(page), std::move(cancel));
}

ReusedRender::ReusedRender(std::shared_ptr<PageRenderer> renderer)
    : renderer_(std::move(renderer)), kept_(renderer_ ? std::make_shared<Table>() : nullptr) {}

asio::awaitable<run_gates::PageCheckVerdict> ReusedRender::render(std::filesystem::path page,
                                                                  bool expects_canvas) const {
  return render_with_reuse(renderer_, kept_, std::move(page), expects_canvas);
}

}  // namespace sivo::operator_::builder

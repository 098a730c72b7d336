#include "operator/builder/node_browser_checks.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "core/env.h"
#include "http/blocking_pool.h"
#include "operator/builder/behavior_reuse.h"
#include "operator/builder/frontend_bundle.h"
#include "operator/builder/node_project_build.h"
#include "operator/builder/play_reuse.h"
#include "operator/builder/trivial_page.h"
#include "operator/builder/vision_review.h"
#include "operator/builder/website_writer.h"
#include "operator/model/operator_state.h"
#include "operator/text/artifact_request_check.h"
#include "operator/verify/behavior_probe.h"
#include "operator/verify/behavior_verifier.h"
#include "operator/verify/browser_probe.h"
#include "operator/verify/gameplay_verifier.h"
#include "operator/verify/page_check.h"
#include "operator/verify/page_quality.h"
#include "operator/verify/walkthrough_report.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_::builder {

namespace {

// The node's verifier and gameplay verifier, made on the first check and kept from then on. A
// verifier that cannot be made checks nothing ("not run").
struct VerifierHolder {
  std::mutex lock;
  std::unique_ptr<operator_::verify::Verifier> verifier;
  std::unique_ptr<operator_::verify::GameplayVerifier> gameplay;
  std::string failure;
  std::filesystem::path data_dir;

  operator_::verify::Verifier* get() {
    std::lock_guard<std::mutex> held(lock);
    if (!verifier && failure.empty()) {
      auto config = operator_::verify::browser_probe_config(ProcessEnv::instance(), data_dir,
                                                            operator_::verify::built_modules_dir());
      if (config) {
        verifier = std::make_unique<operator_::verify::Verifier>(std::move(*config));
        gameplay = std::make_unique<operator_::verify::GameplayVerifier>(verifier->probes());
      } else {
        failure = config.error().message;
      }
    }
    return verifier.get();
  }
};

// The node's blocking pool slot: empty until serving starts (the checks then have no pool).
using PoolSlot = std::atomic<http::BlockingPool*>;

// The node's browser checks over one verifier: the page check of the kernel, the render check of
// the page build loop, the ship gate's look at a plain page and the richness of a live drawing
// surface (the verifier's render probe and its page-quality probe); the gameplay verifier, the
// walk of a page like a user, the behaviour verifier and the behaviour probe, each sharing its
// verdicts for unchanged pages, and the gameplay records of a run's files; the verifier's per-run
// records and browser probes; the vision model's looks at page screenshots.
// The gameplay verifier of the node's verifier service, on the blocking pool.
class NodeGameplayPlayer final : public operator_::builder::GameplayPlayer {
 public:
  NodeGameplayPlayer(const PoolSlot& pool, std::shared_ptr<VerifierHolder> holder)
      : pool_(pool), holder_(std::move(holder)) {}

  boost::asio::awaitable<CheckResult> play(std::filesystem::path page,
                                           std::shared_ptr<CancelToken> cancel) override {
    operator_::verify::Verifier* verifier = holder_->get();
    http::BlockingPool* pool = pool_.load();
    if (verifier == nullptr || pool == nullptr)
      co_return CheckResult::unjudged("the gameplay verifier could not be set up");
    const operator_::verify::GameplayVerdict verdict =
        co_await holder_->gameplay->run(*pool, std::move(page), std::move(cancel));
    // A play-test that passed says no more than that.
    CheckResult played = verdict;
    if (played.passed()) played.detail.clear();
    co_return played;
  }
  std::optional<nlohmann::json> latest_record(std::filesystem::path page) override {
    std::lock_guard<std::mutex> held(holder_->lock);
    if (!holder_->gameplay) return std::nullopt;
    return holder_->gameplay->latest(page);
  }

 private:
  const PoolSlot& pool_;
  std::shared_ptr<VerifierHolder> holder_;
};

// The behaviour probe in the node's verifier browser, on the blocking pool.
class NodeBehaviorProber final : public operator_::builder::BehaviorProber {
 public:
  NodeBehaviorProber(const PoolSlot& pool, std::shared_ptr<VerifierHolder> holder)
      : pool_(pool), holder_(std::move(holder)) {}

  boost::asio::awaitable<operator_::verify::BehaviorProbeOutcome> probe(
      std::filesystem::path page, std::shared_ptr<CancelToken> cancel) override {
    operator_::verify::Verifier* verifier = holder_->get();
    http::BlockingPool* pool = pool_.load();
    if (verifier == nullptr || pool == nullptr) co_return operator_::verify::BehaviorProbeOutcome{};
    auto work = [verifier, page = std::move(page), cancel = std::move(cancel)] {
      return operator_::verify::run_behavior_probe(verifier->probes(), page, cancel);
    };
    auto probing = http::run_blocking(*pool, std::move(work));
    operator_::verify::BehaviorProbeOutcome outcome = co_await std::move(probing);
    co_return outcome;
  }

 private:
  const PoolSlot& pool_;
  std::shared_ptr<VerifierHolder> holder_;
};

class NodeBrowserChecks final : public BrowserChecks {
 public:
  NodeBrowserChecks(server::AppState& state, std::shared_ptr<VerifierHolder> holder,
                    std::shared_ptr<PageVerifier> verifier);

  bool has(WebCheck) const override { return true; }

  boost::asio::awaitable<operator_::run_gates::PageCheckVerdict> page_check(std::filesystem::path page,
                                                                        std::string request,
                                                                        std::string run_id) const override {
    using Verdict = operator_::run_gates::PageCheckVerdict;
    operator_::verify::Verifier* verifier = holder_->get();
    http::BlockingPool* pool = pool_.load();
    if (verifier == nullptr || pool == nullptr) {
      Verdict none;
      none.reason = verifier == nullptr ? "the page checker could not be set up: " + holder_->failure
                                        : "the node has no blocking pool for page checks";
      co_return none;
    }
    operator_::verify::RenderProbeRequest probe;
    probe.path = std::move(page);
    probe.request_text = std::move(request);
    probe.task_key = operator_::verify::site_finalize_task_key(run_id);
    const operator_::verify::PageVerdict checked = co_await verifier->check_page(*pool, std::move(probe));
    // The kernel's page check keeps its own screenshots: the verifier's is not handed on.
    Verdict verdict = operator_::run_gates::page_check_verdict(checked);
    verdict.screenshot.reset();
    co_return verdict;
  }

  boost::asio::awaitable<CheckResult> render(std::filesystem::path page, bool expect_canvas,
                                             bool request_gate, std::string request, std::string run_id,
                                             std::shared_ptr<CancelToken> cancel) const override {
    operator_::verify::Verifier* verifier = holder_->get();
    http::BlockingPool* pool = pool_.load();
    if (verifier == nullptr || pool == nullptr)
      co_return CheckResult::unjudged("the page checker could not be set up");
    operator_::verify::RenderProbeRequest probe;
    probe.path = std::move(page);
    probe.expect_canvas = expect_canvas;
    probe.cancel = std::move(cancel);
    // The run's own key: the request-specifics gate fails each run's page at most twice.
    probe.task_key = operator_::verify::site_finalize_task_key(run_id);
    if (request_gate) {
      probe.request_text = std::move(request);
      probe.request_specifics = &operator_::check_artifact_against_request;
    }
    const operator_::verify::PageVerdict checked = co_await verifier->check_page(*pool, std::move(probe));
    co_return CheckResult(checked);
  }

  boost::asio::awaitable<operator_::kernel::ShipPageLook> look(
      std::filesystem::path page, std::shared_ptr<CancelToken> cancel) const override {
    operator_::verify::Verifier* verifier = holder_->get();
    http::BlockingPool* pool = pool_.load();
    if (verifier == nullptr || pool == nullptr)
      co_return operator_::kernel::ShipPageLook{.unavailable = "the page checker could not be set up"};
    auto work = [verifier, page = std::move(page), cancel = std::move(cancel)] {
      return operator_::verify::run_page_quality_probe(verifier->probes(), page, cancel);
    };
    auto probing = http::run_blocking(*pool, std::move(work));
    const operator_::verify::PageQualityReport report = co_await std::move(probing);
    operator_::kernel::ShipPageLook look{.unavailable = report.unavailable};
    for (const auto& d : report.defects) look.defects.push_back({d.code, d.element, d.detail});
    co_return look;
  }

  boost::asio::awaitable<std::optional<Richness>> richness(
      std::filesystem::path page, std::shared_ptr<CancelToken> cancel) const override {
    operator_::verify::Verifier* verifier = holder_->get();
    http::BlockingPool* pool = pool_.load();
    if (verifier == nullptr || pool == nullptr) co_return std::nullopt;
    operator_::verify::RenderProbeRequest probe;
    probe.path = std::move(page);
    probe.expect_canvas = true;
    probe.cancel = std::move(cancel);
    const operator_::verify::PageVerdict checked = co_await verifier->check_page(*pool, std::move(probe));
    if (!checked.passed() || !checked.richness) co_return std::nullopt;
    co_return Richness{checked.richness->first, checked.richness->second};
  }

  // Every caller of the gameplay verifier shares its verdicts for unchanged pages; the record read
  // for a page is the one of the verdict its bytes got.
  boost::asio::awaitable<CheckResult> gameplay(std::filesystem::path page,
                                               std::shared_ptr<CancelToken> cancel) const override {
    return gameplay_.check(std::move(page), std::move(cancel));
  }
  std::optional<nlohmann::json> gameplay_record(std::filesystem::path page) const override {
    return gameplay_.record(std::move(page));
  }

  boost::asio::awaitable<WalkResult> walk(std::filesystem::path page,
                                          std::shared_ptr<CancelToken> cancel) const override {
    WalkResult result;
    operator_::verify::Verifier* verifier = holder_->get();
    http::BlockingPool* pool = pool_.load();
    if (verifier == nullptr || pool == nullptr) {
      result.check = CheckResult::unjudged("the walkthrough could not be set up");
      co_return result;
    }
    auto work = [verifier, page = std::move(page), cancel = std::move(cancel)] {
      return operator_::verify::run_agentic_walkthrough(verifier->probes(), page, cancel);
    };
    auto walking = http::run_blocking(*pool, std::move(work));
    const operator_::verify::WalkthroughRun walk = co_await std::move(walking);
    if (!walk.report) {
      result.check = CheckResult::unjudged(walk.not_judged);
      co_return result;
    }
    const operator_::verify::WalkthroughTally tally = operator_::verify::walkthrough_tally(*walk.report);
    result.findings = tally.findings;
    result.issues = tally.issues;
    if (walk.report->screenshot_path) result.screenshot = *walk.report->screenshot_path;
    const std::string lines = operator_::verify::walkthrough_repair_lines(*walk.report);
    result.check = lines.empty() ? CheckResult::pass() : CheckResult::fail(lines);
    co_return result;
  }

  // Every caller of the behaviour verifier shares its verdicts for unchanged pages.
  boost::asio::awaitable<CheckResult> behavior(std::filesystem::path page, bool is_game,
                                               std::shared_ptr<CancelToken> cancel) const override {
    return behavior_(std::move(page), is_game, std::move(cancel));
  }
  // The ship gate's look at a finished plain page: the page-quality probe at both widths.
  boost::asio::awaitable<std::optional<std::string>> behavior_probe(
      std::filesystem::path page, std::shared_ptr<CancelToken> cancel) const override {
    return behavior_probe_.check(std::move(page), std::move(cancel));
  }

  void record_finalize(std::string run_id, std::string_view kind, std::filesystem::path page,
                       bool ran) const override {
    if (operator_::verify::Verifier* verifier = holder_->get())
      operator_::verify::record_site_finalize_event(&verifier->records(), run_id, kind, page, ran);
  }
  verify::BrowserProbes* probes() const override { return verifier_ ? verifier_->probes() : nullptr; }

  boost::asio::awaitable<std::optional<char>> compare_screenshots(std::filesystem::path a,
                                                                  std::filesystem::path b,
                                                                  std::string request) const override {
    return operator_::builder::compare_screenshots_ab(vision_, std::move(a), std::move(b), std::move(request));
  }
  boost::asio::awaitable<std::vector<std::string>> judge_visual_quality(
      std::optional<std::filesystem::path> shot) const override {
    return operator_::builder::judge_visual_quality(vision_, std::move(shot));
  }
  boost::asio::awaitable<std::optional<std::string>> review_screenshot(std::filesystem::path shot,
                                                                       std::string request) const override {
    return operator_::builder::review_page_screenshot_vision(vision_, std::move(shot), std::move(request));
  }

  // The gameplay records of a run's files, for the verifier after a build.
  operator_::builder::ReusedGameplay records() const { return gameplay_; }
  void set_verifier(std::shared_ptr<PageVerifier> verifier) { verifier_ = std::move(verifier); }

 private:
  const PoolSlot& pool_;
  std::shared_ptr<VerifierHolder> holder_;
  std::shared_ptr<PageVerifier> verifier_;
  operator_::builder::ReusedGameplay gameplay_;
  BehaviorCheck behavior_;
  operator_::builder::ReusedBehaviorProbe behavior_probe_;
  VisionReviewPorts vision_;
};

// The node's verifier after a build: the page check and its probe in the verifier's browser, the
// verifier's per-run records and its long-lived service, and the gameplay records of a run's files.
class NodePageVerifier final : public PageVerifier {
 public:
  NodePageVerifier(std::shared_ptr<VerifierHolder> holder, operator_::builder::ReusedGameplay record)
      : holder_(std::move(holder)), record_(std::move(record)) {}

  PageQualityLook check_page_quality(const std::filesystem::path& page, std::string_view request) override {
    operator_::verify::BrowserProbes* p = probes();
    if (p == nullptr) return PageQualityLook{.report = {.unavailable = std::string(kNoPageChecker)}};
    operator_::verify::PageQualityCheck checked = operator_::verify::check_page_quality(*p, page, request);
    return PageQualityLook{.report = std::move(checked.report), .fixed = std::move(checked.fixes)};
  }
  operator_::verify::PageQualityReport probe_page_quality(const std::filesystem::path& page) override {
    operator_::verify::BrowserProbes* p = probes();
    if (p == nullptr) return operator_::verify::PageQualityReport{.unavailable = std::string(kNoPageChecker)};
    return operator_::verify::run_page_quality_probe(*p, page);
  }
  operator_::verify::RenderProbeOutcome render_page(const std::filesystem::path& page, bool expect_canvas,
                                                    std::string_view run_id) override {
    operator_::verify::Verifier* verifier = holder_->get();
    if (verifier == nullptr) return operator_::verify::render_probe_unavailable(std::string(kNoPageChecker));
    operator_::verify::RenderProbeRequest request;
    request.path = page;
    request.expect_canvas = expect_canvas;
    request.task_key = operator_::verify::site_finalize_task_key(run_id);
    return verifier->render_probe().run_blocking(request);
  }
  operator_::verify::BrowserProbes* probes() override {
    operator_::verify::Verifier* verifier = holder_->get();
    return verifier != nullptr ? &verifier->probes() : nullptr;
  }
  operator_::verify::SiteFinalizeStore* finalize_store() override {
    operator_::verify::Verifier* verifier = holder_->get();
    return verifier ? &verifier->records() : nullptr;
  }
  std::vector<nlohmann::json> gameplay_evidence(const std::vector<std::string>& files) override {
    std::vector<nlohmann::json> evidence;
    if (!record_) return evidence;
    for (const auto& file : files) {
      if (evidence.size() == 4) break;
      if (auto record = record_.record(file);
          record && std::ranges::find(evidence, *record) == evidence.end())
        evidence.push_back(std::move(*record));
    }
    return evidence;
  }
  bool shut_down_service() override {
    operator_::verify::Verifier* verifier = nullptr;
    {
      std::lock_guard<std::mutex> held(holder_->lock);
      verifier = holder_->verifier.get();
    }
    return verifier != nullptr && verifier->service().shutdown();
  }

 private:
  static constexpr std::string_view kNoPageChecker = "the page checker could not be set up";
  std::shared_ptr<VerifierHolder> holder_;
  operator_::builder::ReusedGameplay record_;
};

NodeBrowserChecks::NodeBrowserChecks(server::AppState& state, std::shared_ptr<VerifierHolder> holder,
                                     std::shared_ptr<PageVerifier> verifier)
    : pool_(server::blocking_pool_of(state)),
      holder_(std::move(holder)),
      verifier_(std::move(verifier)),
      vision_(operator_::builder::node_vision_review_ports(state)) {
  gameplay_ = operator_::builder::ReusedGameplay(std::make_shared<NodeGameplayPlayer>(pool_, holder_));
  behavior_ = operator_::builder::verify_behavior_with_reuse(
      [&pool_slot = pool_, holder = holder_](
          std::filesystem::path page, bool is_game,
          std::shared_ptr<CancelToken> cancel) -> boost::asio::awaitable<CheckResult> {
        operator_::verify::Verifier* verifier = holder->get();
        http::BlockingPool* pool = pool_slot.load();
        if (verifier == nullptr || pool == nullptr)
          co_return CheckResult::unjudged("the behavior verifier could not be set up");
        auto work = [verifier, page = std::move(page), is_game, cancel = std::move(cancel)] {
          return operator_::verify::run_behavior_verifier(verifier->probes(), page, is_game, cancel,
                                                          ProcessEnv::instance());
        };
        auto checking = http::run_blocking(*pool, std::move(work));
        const operator_::verify::BehaviorOutcome outcome = co_await std::move(checking);
        co_return operator_::verify::behavior_verdict(outcome);
      },
      operator_::builder::behavior_retry_pause(ProcessEnv::instance()),
      operator_::builder::node_behavior_verdicts(operator_state(state)));
  behavior_probe_ =
      operator_::builder::ReusedBehaviorProbe(std::make_shared<NodeBehaviorProber>(pool_, holder_));
}

}  // namespace

NodePageChecks node_page_checks(server::AppState& state, const std::filesystem::path& data_dir) {
  auto holder = std::make_shared<VerifierHolder>();
  holder->data_dir = data_dir;
  auto checks = std::make_shared<NodeBrowserChecks>(state, holder, nullptr);
  auto verifier = std::make_shared<NodePageVerifier>(holder, checks->records());
  checks->set_verifier(verifier);
  return NodePageChecks{.checks = std::move(checks), .verifier = std::move(verifier)};
}

bool NodeBuildRoutes::offers(NodeRoute route) const {
  return route == NodeRoute::node_project || pages_ != nullptr;
}

boost::asio::awaitable<OperatorResult> NodeBuildRoutes::build_node_project(NodeProjectRequest request) {
  auto building = operator_::builder::build_node_project(operator_services(state_), std::move(request));
  co_return co_await std::move(building);
}

boost::asio::awaitable<TrivialPageOutcome> NodeBuildRoutes::build_trivial_html_page(
    TrivialPageRequest request) {
  auto building =
      build_node_trivial_page(operator_services(state_),
                              pages_ ? pages_ : std::make_shared<const BrowserChecks>(), std::move(request));
  co_return co_await std::move(building);
}

boost::asio::awaitable<WebsiteOutcome> NodeBuildRoutes::build_single_file_website(WebsiteRequest request) {
  auto writing =
      write_node_website(operator_services(state_), pages_ ? pages_ : std::make_shared<const BrowserChecks>(),
                         std::move(request));
  co_return co_await std::move(writing);
}

boost::asio::awaitable<WebsiteOutcome> NodeBuildRoutes::build_small_frontend_bundle(
    FrontendBundleRequest request) {
  auto writing = write_node_frontend_bundle(operator_services(state_),
                                            pages_ ? pages_ : std::make_shared<const BrowserChecks>(),
                                            std::move(request));
  co_return co_await std::move(writing);
}

void add_node_page_services(server::AppState& state, OperatorServices& services, NodePageChecks checks) {
  // The run's own look at its finished page and the verifier's records: the same verifier the
  // build's checks use.
  services.page_verifier = checks.verifier;
  services.routes = std::make_shared<NodeBuildRoutes>(state, checks.checks);
  services.browser_checks = std::move(checks.checks);
}

}  // namespace sivo::operator_::builder

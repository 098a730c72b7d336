#include "operator/builder/ship_gate_ports.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The node's browser checks for the ship gate, each on the run's cancel; a check the node's
// browser checks lack is passed over. A game the page build loop finishes keeps only its last
// play-test.
class NodeShipGateChecks final : public kernel::ShipGateChecks {
 public:
  NodeShipGateChecks(SharedBrowserChecks checks, std::shared_ptr<RunContext> run, bool play_test_only)
      : checks_(std::move(checks)), run_(std::move(run)), play_test_only_(play_test_only) {}

  asio::awaitable<kernel::ShipBehavior> behavior(fs::path page, bool game) override {
    if (play_test_only_ || !checks_->has(WebCheck::behavior)) co_return kernel::ShipBehavior{};
    auto verifying = checks_->behavior(std::move(page), game, run_->cancel_token());
    const CheckResult result = co_await std::move(verifying);
    kernel::ShipBehavior verdict;
    if (result.failed()) verdict.failure = result.detail;
    verdict.unavailable = result.outcome == CheckResult::Outcome::not_judged;
    co_return verdict;
  }
  bool has_look() const override { return !play_test_only_ && checks_->has(WebCheck::look); }
  // A page the gate could not look at is looked at after it: the page build loop that finishes a
  // game looks at its page, and the run's finish looks at a finished page nothing has checked as it
  // stands, that look deciding.
  bool page_looked_at_after() const override { return true; }
  asio::awaitable<kernel::ShipPageLook> look(fs::path page) override {
    if (!has_look()) {
      auto plain = ShipGateChecks::look(std::move(page));
      co_return co_await std::move(plain);
    }
    auto looking = checks_->look(std::move(page), run_->cancel_token());
    kernel::ShipPageLook look = co_await std::move(looking);
    co_return look;
  }
  asio::awaitable<kernel::ShipPlayTest> play_test(fs::path page) override {
    if (!checks_->has(WebCheck::gameplay)) {
      auto plain = ShipGateChecks::play_test(std::move(page));
      co_return co_await std::move(plain);
    }
    auto playing = checks_->gameplay(page, run_->cancel_token());
    const CheckResult result = co_await std::move(playing);
    // A verifier that could not judge is named as such, so the gate reads it as one.
    kernel::ShipPlayTest played{.passed = result.passed(),
                                .report = result.outcome == CheckResult::Outcome::not_judged
                                              ? "verifier unavailable: " + result.detail
                                              : result.detail};
    if (checks_->has(WebCheck::gameplay_record)) played.evidence = checks_->gameplay_record(page);
    co_return played;
  }
  void record_finalize(std::string_view kind, const fs::path& page, bool ran) override {
    if (checks_->has(WebCheck::record_finalize)) checks_->record_finalize(run_->run_id, kind, page, ran);
  }

 private:
  SharedBrowserChecks checks_;
  std::shared_ptr<RunContext> run_;
  bool play_test_only_;
};

}  // namespace

std::shared_ptr<kernel::ShipGateChecks> node_ship_gate_checks(const SharedBrowserChecks& checks,
                                                              std::shared_ptr<RunContext> run,
                                                              bool play_test_only) {
  return std::make_shared<NodeShipGateChecks>(checks, std::move(run), play_test_only);
}

}  // namespace sivo::operator_::builder

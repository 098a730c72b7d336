#include "operator/build/ship_gate_ports.h"

namespace sivo::operator_::build {

namespace fs = std::filesystem;
namespace asio = boost::asio;

kernel::ShipGatePorts node_ship_gate_ports(const SharedBrowserChecks& checks,
                                           std::shared_ptr<RunContext> run) {
  kernel::ShipGatePorts ports;
  if (checks->has(WebCheck::behavior))
    ports.behaviour = [checks, run](fs::path page, bool game) -> asio::awaitable<kernel::ShipBehaviour> {
      auto verifying = checks->behavior(std::move(page), game, run->cancel_token());
      const CheckResult result = co_await std::move(verifying);
      kernel::ShipBehaviour verdict;
      if (result.failed()) verdict.failure = result.detail;
      verdict.unavailable = result.outcome == CheckResult::Outcome::not_judged;
      co_return verdict;
    };
  if (checks->has(WebCheck::look))
    ports.look = [checks, run](fs::path page) -> asio::awaitable<kernel::ShipPageLook> {
      auto looking = checks->look(std::move(page), run->cancel_token());
      kernel::ShipPageLook look = co_await std::move(looking);
      co_return look;
    };
  if (checks->has(WebCheck::gameplay))
    ports.play_test = [checks, run](fs::path page) -> asio::awaitable<kernel::ShipPlayTest> {
      auto playing = checks->gameplay(page, run->cancel_token());
      const CheckResult result = co_await std::move(playing);
      // A verifier that could not judge is named as such, so the gate reads it as one.
      kernel::ShipPlayTest played{.passed = result.passed(),
                                  .report = result.outcome == CheckResult::Outcome::not_judged
                                                ? "verifier unavailable: " + result.detail
                                                : result.detail};
      if (checks->has(WebCheck::gameplay_record)) played.evidence = checks->gameplay_record(page);
      co_return played;
    };
  if (checks->has(WebCheck::record_finalize))
    ports.record_finalize = [checks, run](std::string_view kind, const fs::path& page, bool ran) {
      checks->record_finalize(run->run_id, kind, page, ran);
    };
  return ports;
}

}  // namespace sivo::operator_::build

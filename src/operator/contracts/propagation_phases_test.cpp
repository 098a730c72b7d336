// The propagation rows in the node's own table: the rate change verified over the run's folder
// closes an unfinished run with the verified line, a stale file with no way to re-drive it is put
// back and leaves the run as it was, and the config row edits the named config.
#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "core/whole_file.h"
#include "operator/contracts/contract_phases.h"
#include "operator/contracts/contract_test_node.h"

namespace sivo::operator_::contracts {
namespace {

namespace fs = std::filesystem;
using testing::put;

bool labelled(RunEventSender& events, std::string_view part) {
  bool found = false;
  for (const auto& event : events.drain())
    found = found || event.value("label", "").find(part) != std::string::npos;
  return found;
}

TEST(PropagationRows, TheRateRowClosesAnUnfinishedRunOnlyOnceTheChangeIsVerified) {
  if (!testing::sandbox_runs_here()) GTEST_SKIP() << "bubblewrap or python3 cannot run here";
  struct Case {
    const char* name;
    const char* cart;  // cart.py as the run left it
    const char* status;
    const char* ends;
    const char* label;  // a label the run shows
  };
  const std::vector<Case> cases = {
      {"propagated, timed out", "def total(p):\n    return p * 1.08\n", "timeout", "done", ""},
      {"propagated, partial", "def total(p):\n    return p * 1.08\n", "partial", "partial", ""},
      // No one-file fix on this node: the stale file stays as it was and nothing is verified.
      {"still stale", "def total(p):\n    return p * 1.07\n", "timeout", "timeout",
       "Rate-change re-drive did not complete cart.py - reverted byte-exact (honest fail)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SandboxNode n;
    const fs::path work = n.dir.path() / "shop";
    put(work / "cart.py", c.cart);
    n.run->request = n.run->core_request = "Change the tax rate from 7% to 8% in the shop.";
    n.run->project_folder = work;
    n.run->events = std::make_shared<RunEventSender>();
    n.result.status = c.status;
    n.result.summary = "changed the rate";
    n.result.files_changed = {(work / "cart.py").string()};
    ContractRun contract = n.contract();
    sivo::testing::run_awaitable(run_contract_phases(contract, contract_phase_table()));
    EXPECT_EQ(n.result.status, c.ends);
    EXPECT_EQ(read_whole_file(work / "cart.py"), std::string(c.cart));
    const bool closed = std::string_view(c.ends) == "done" && std::string_view(c.status) != "done";
    EXPECT_EQ(n.result.summary,
              closed ? std::string(kRateChangeVerifiedLine) + "\n\nchanged the rate" : "changed the rate");
    if (*c.label) {
      EXPECT_TRUE(labelled(*n.run->events, c.label));
    }
  }
}

TEST(PropagationRows, TheConfigRowSurfacesTheRequiredPortOfTheNamedChangedConfig) {
  testing::SandboxNode n;
  const fs::path work = n.dir.path() / "svc";
  put(work / "settings.json", "{\"http\": {\"port\": 8000}}");
  n.run->request = n.run->core_request = "Write settings.json; it should define the port.";
  n.run->project_folder = work;
  n.run->events = std::make_shared<RunEventSender>();
  n.result.status = "done";
  n.result.files_changed = {(work / "settings.json").string()};
  ContractRun contract = n.contract();
  sivo::testing::run_awaitable(run_contract_phases(contract, contract_phase_table()));
  EXPECT_EQ(read_whole_file(work / "settings.json"), "{\n  \"port\": 8000,\"http\": {\"port\": 8000}}");
  EXPECT_TRUE(labelled(*n.run->events, "Config intent-check: surfaced required top-level key(s) [port] in "
                                       "settings.json"));
  EXPECT_EQ(n.result.status, "done");
}

}  // namespace
}  // namespace sivo::operator_::contracts

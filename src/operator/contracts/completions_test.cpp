// The rate completion over a project of several files, with the real compile check in the
// sandbox: it keeps every rewritten file only when each of them verifies, and a file that does not
// compile after its rewrite sends every walked file back to its bytes.
#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "core/whole_file.h"
#include "operator/contracts/completions.h"
#include "operator/contracts/contract_test_node.h"

namespace sivo::operator_::contracts {
namespace {

namespace fs = std::filesystem;
using testing::put;

TEST(RateCompletion, EveryRewrittenFileIsKeptOnlyWhenAllOfThemVerify) {
  if (!testing::sandbox_runs_here()) GTEST_SKIP() << "bubblewrap or python3 cannot run here";
  struct Case {
    const char* name;
    const char* cart;  // cart.py before the completion
    bool verified;
    const char* cart_after;
  };
  const char* rates = "VAT_RATE = 0.2\nlimit = 0.2\n";
  const std::vector<Case> cases = {
      {"both compile", "def gross(net):\n    return net * 1.2\n", true, "def gross(net):\n    return net * 1.21\n"},
      // The second file's rewrite lands but it does not compile: the first, which did, goes back too.
      {"one does not compile", "def gross(net:\n    return net * 1.2\n", false, "def gross(net:\n    return net * 1.2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SandboxNode n;
    const fs::path work = n.dir.path() / "shop";
    put(work / "a_rates.py", rates);
    put(work / "b_cart.py", c.cart);
    n.run->request = n.run->core_request = "Change the VAT in a_rates.py from 20% to 21%.";
    n.run->project_folder = work;
    n.run->events = std::make_shared<RunEventSender>();
    ContractRun contract = n.contract();
    const bool done = sivo::testing::run_awaitable(complete_rate_change_task(contract, work));
    EXPECT_EQ(done, c.verified);
    EXPECT_EQ(read_whole_file(work / "a_rates.py"), std::string(c.verified ? "VAT_RATE = 0.21\nlimit = 0.2\n" : rates));
    EXPECT_EQ(read_whole_file(work / "b_cart.py"), std::string(c.cart_after));
    const std::vector<std::string> listed =
        c.verified ? std::vector<std::string>{(work / "a_rates.py").string(), (work / "b_cart.py").string()}
                   : std::vector<std::string>{};
    std::vector<std::string> changed = n.result.files_changed;
    std::ranges::sort(changed);
    EXPECT_EQ(changed, listed);
  }
}

}  // namespace
}  // namespace sivo::operator_::contracts

// The code task's record of what changed and what was verified since: a landed change counts,
// marks the run as changed and takes back an earlier verification; a verification that cannot run
// on this machine stays said for the rest of the phase.
#include <gtest/gtest.h>

#include "operator/execute/execute_phase_loop.h"

namespace sivo::operator_::execute::phase_loop {
namespace {

TEST(VerificationState, AChangeTakesBackTheVerificationBeforeIt) {
  VerificationState v;
  EXPECT_FALSE(v.saw_mutation);
  EXPECT_FALSE(v.verified_after_mutation);

  v.landed("src/a.py");
  v.verified_after_mutation = true;  // a passing test after the first change
  v.landed("src/b.py");
  EXPECT_TRUE(v.saw_mutation);
  EXPECT_FALSE(v.verified_after_mutation) << "the second change is not verified by the test before it";
  EXPECT_EQ(v.mutations, 2u);

  // The same file changed again counts as a change but is written down once.
  v.landed("src/a.py");
  EXPECT_EQ(v.mutations, 3u);
  EXPECT_EQ(v.written, (std::vector<std::string>{"src/a.py", "src/b.py"}));

  // An unavailable verification is not undone by a change or a later pass.
  v.verification_unavailable = true;
  v.landed("src/c.py");
  v.verified_after_mutation = true;
  EXPECT_TRUE(v.verification_unavailable);

  // The count saturates rather than wrapping to "nothing changed".
  v.mutations = UINT64_MAX;
  v.landed("src/d.py");
  EXPECT_EQ(v.mutations, UINT64_MAX);
}

}  // namespace
}  // namespace sivo::operator_::execute::phase_loop

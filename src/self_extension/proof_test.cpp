// A proof record of a package whose commands may not run: nothing is started, so the record says
// so without the sandbox, and its time stamp is the evaluation's instant in UTC.
#include "self_extension/proof.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "core/testing/write_file.h"
#include "core/time.h"

namespace sivo::self_extension {
namespace {

TEST(ToolProof, ACommandThatMayNotRunLeavesAnInvalidPackageRecordAtTheClocksInstant) {
  sivo::testing::TempDir dir;
  sivo::testing::write_file(dir.path() / "main.py", "print(1)\n");
  sivo::testing::write_file(dir.path() / "selftest.py", "print(2)\n");
  const ManualClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1769846709250)));
  const ToolManifest good_check{"adder", "adds", "g", "", {"curl", "example"}, {"python", "selftest.py"}, {}};
  const ToolManifest bad_check{"adder", "adds", "g", "", {"python", "main.py"}, {"rm", "-rf", "x"}, {}};
  for (const ToolManifest& manifest : {good_check, bad_check}) {
    const ProofRecord r = run_tool_proof(BrokerHost{}, dir.path(), "adder", manifest, clock);
    EXPECT_EQ(r.verdict, "PackageInvalid") << manifest.run[0];
    EXPECT_EQ(r.reached, "Nothing");
    EXPECT_TRUE(r.cases.empty());
    EXPECT_TRUE(r.containment.empty());
    EXPECT_EQ(r.limitations,
              std::vector<std::string>{"Activation is never awarded by the harness: self-extension "
                                       "is off and no approval policy exists yet."});
    EXPECT_EQ(r.candidate_sha256, candidate_digest(dir.path()));
    EXPECT_EQ(r.candidate_sha256.size(), 64u);
    EXPECT_EQ(r.at, "2026-01-31T08:05:09.250+00:00");
  }
  EXPECT_EQ(describe_proof_verdict(run_tool_proof(BrokerHost{}, dir.path(), "adder", bad_check, clock)),
            "adder is not a tool package");
}

}  // namespace
}  // namespace sivo::self_extension

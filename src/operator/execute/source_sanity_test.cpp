#include "operator/execute/source_sanity.h"

#include <gtest/gtest.h>

namespace sivo::operator_::execute {
namespace {

TEST(SourceSanity, ANewReadBeforeAssignmentIsFoundAndAnOldOneIsNot) {
  const std::string before =
      "def f(items, start=0):\n    total = start\n    for x in items:\n        total = total + x\n"
      "    return total\n";
  const std::string after =
      "def f(items, start=0):\n    for x in items:\n        total = total + x\n"
      "    return total\n";
  EXPECT_TRUE(read_before_assignment_set(before).empty());
  EXPECT_EQ(read_before_assignment_set(after), (std::set<std::string>{"f:total"}));
  EXPECT_EQ(source_sanity_findings("fix f", "pkg/m.py", before, after),
            "new local read-before-assignment regression(s): f:total");
  // Already there before the change: not the change's doing.
  EXPECT_FALSE(source_sanity_findings("fix f", "pkg/m.py", after, after + "\n# note\n"));
  // Compound assignments and comparisons are no plain assignments; a parameter with a default is
  // bound; strings and comments are not read.
  const std::string plain =
      "def g(a=b, *rest, **kw):\n    a += 1\n    if a == 2:\n        print('total', kw)  # total\n"
      "    total = a\n";
  EXPECT_TRUE(read_before_assignment_set(plain).empty());
}

TEST(SourceSanity, ANewNameOneCharacterFromAnOldOneIsATypoUnlessTheRequestAskedForIt) {
  const std::string before = "config_xx = 1\nconfig_x = 2\n";
  struct Case {
    const char* line;
    const char* request;
    bool typo;
  };
  const Case cases[] = {
      {"y = confg_xx\n", "fix it", true},                // one skipped character
      {"y = conifg_x\n", "fix it", false},               // the first four characters differ
      {"y = confg_xx\n", "add confg_xx please", false},  // the request spells it
      {"y = config_xy\n", "fix it", true},               // one differing character
      {"y = cfg\n", "fix it", false},                    // too short to judge
      {"y = 9confg_xx\n", "fix it", true},              // the name after a leading digit
  };
  for (const auto& c : cases) {
    const auto found = source_sanity_findings(c.request, "m.py", before, before + c.line);
    EXPECT_EQ(found.has_value(), c.typo) << c.line;
    if (found) {
      EXPECT_TRUE(found->starts_with("new likely identifier typo(s): `")) << *found;
    }
  }
  EXPECT_TRUE(source_sanity_findings("fix", "module.PY", before, before + "y = confg_xx\n"));
  EXPECT_FALSE(source_sanity_findings("fix", "module.pyi", before, before + "y = confg_xx\n"));
}

}  // namespace
}  // namespace sivo::operator_::execute

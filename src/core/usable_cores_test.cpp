// The usable core count from a fixture cgroup tree: quotas of the cgroup and those above it,
// "max" and malformed files setting none, and the real affinity as the upper bound.
#include "core/usable_cores.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>

#include "core/testing/temp_dir.h"

namespace sivo {
namespace {

using sivo::testing::TempDir;

struct CgroupFixture {
  TempDir dir;
  CoreSources sources;
  explicit CgroupFixture(const std::string& self_cgroup) {
    sources.self_cgroup = dir.write("proc_self_cgroup", self_cgroup);
    sources.cgroup_root = dir.path() / "cgroup";
  }
  void cpu_max(const std::string& cgroup, const std::string& text) const {
    dir.write("cgroup/" + cgroup + (cgroup.empty() ? "" : "/") + "cpu.max", text);
  }
};

TEST(UsableCores, CgroupQuotaIsTheTightestOnTheWayToTheRoot) {
  struct Case {
    const char* name;
    std::string leaf_cpu_max;    // empty: no file
    std::string parent_cpu_max;  // empty: no file
    std::optional<unsigned> quota;
  };
  const Case cases[] = {
      {"no files", "", "", std::nullopt},
      {"no limit", "max 100000\n", "", std::nullopt},
      {"two cores", "200000 100000\n", "", 2u},
      {"part of a core rounds up", "150000 100000\n", "", 2u},
      {"a sliver is still one core", "1000 100000\n", "", 1u},
      {"parent is tighter", "400000 100000\n", "100000 100000\n", 1u},
      {"leaf is tighter", "300000 100000\n", "800000 100000\n", 3u},
      {"unlimited leaf under a limited parent", "max 100000\n", "200000 50000\n", 4u},
      {"malformed", "two 100000\n", "", std::nullopt},
      {"zero period", "200000 0\n", "", std::nullopt},
  };
  for (const Case& c : cases) {
    CgroupFixture f("12:cpu,cpuacct:/old\n0::/user.slice/app.scope\n");
    if (!c.leaf_cpu_max.empty()) f.cpu_max("user.slice/app.scope", c.leaf_cpu_max);
    if (!c.parent_cpu_max.empty()) f.cpu_max("user.slice", c.parent_cpu_max);
    EXPECT_EQ(cgroup_core_quota(f.sources), c.quota) << c.name;
  }
}

TEST(UsableCores, WithoutAUnifiedCgroupLineThereIsNoQuota) {
  CgroupFixture f("4:memory:/x\n1:cpu:/\n");
  f.cpu_max("", "100000 100000\n");
  EXPECT_EQ(cgroup_core_quota(f.sources), std::nullopt);
  CoreSources missing;
  missing.self_cgroup = f.dir.path() / "absent";
  EXPECT_EQ(cgroup_core_quota(missing), std::nullopt);
}

TEST(UsableCores, NeverMoreThanTheAffinityOrTheQuota) {
  const auto affinity = affinity_cores();
  ASSERT_TRUE(affinity);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(*affinity, static_cast<unsigned>(CPU_COUNT(&set)));

  CgroupFixture unlimited("0::/\n");
  EXPECT_EQ(usable_cores(unlimited.sources), *affinity);

  CgroupFixture one_core("0::/svc\n");
  one_core.cpu_max("svc", "50000 100000\n");
  EXPECT_EQ(usable_cores(one_core.sources), 1u);

  CgroupFixture generous("0::/svc\n");
  generous.cpu_max("svc", "100000000 100000\n");  // a thousand cores' worth: the affinity bounds it
  EXPECT_EQ(usable_cores(generous.sources), *affinity);
}

TEST(UsableCores, UpToAFewForEnginesThatGainNothingPast) {
  const auto affinity = affinity_cores();
  ASSERT_TRUE(affinity);
  CgroupFixture two_cores("0::/svc\n");
  two_cores.cpu_max("svc", "200000 100000\n");
  CgroupFixture unlimited("0::/\n");
  EXPECT_EQ(usable_cores_up_to(4, two_cores.sources), std::min(2u, *affinity));
  EXPECT_EQ(usable_cores_up_to(4, unlimited.sources), std::min(4u, *affinity));
  EXPECT_EQ(usable_cores_up_to(1, unlimited.sources), 1u);
  EXPECT_EQ(usable_cores_up_to(0, unlimited.sources), 1u);
}

}  // namespace
}  // namespace sivo

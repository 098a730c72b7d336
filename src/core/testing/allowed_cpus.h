// The processors this test process may run on (its CPU affinity), for tests that pin a child or a
// thread to a few of them.
#pragma once

#include <sched.h>

#include <vector>

namespace sivo::testing {

// The first `n` processors of the affinity (fewer when it holds fewer), and how many it holds.
struct AllowedCpus {
  std::vector<int> first;
  int count = 0;
};

inline AllowedCpus allowed_cpus(size_t n) {
  AllowedCpus out;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return out;
  out.count = CPU_COUNT(&allowed);
  for (int cpu = 0; cpu < CPU_SETSIZE && out.first.size() < n; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) out.first.push_back(cpu);
  return out;
}

}  // namespace sivo::testing

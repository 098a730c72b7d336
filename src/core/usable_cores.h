// The cores this process may use: its CPU affinity, narrowed by the CPU quota of its cgroup (v2
// cpu.max, of its own cgroup and every one above it). Thread and worker counts come from here so
// a process pinned to two cores of fifteen, or held to two cores' worth of time, starts two busy
// threads rather than fifteen. The machine's own core count, told to the user as a fact, does not.
#pragma once

#include <filesystem>
#include <optional>

namespace sivo {

struct CoreSources {
  std::filesystem::path self_cgroup = "/proc/self/cgroup";
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
};

// Cores' worth of time the cgroup quota allows (quota over period, rounded up, at least 1);
// nothing when no cgroup on the way to the root sets one or the files cannot be read.
std::optional<unsigned> cgroup_core_quota(const CoreSources& sources = {});

// Processors in this process's CPU affinity; nothing when that cannot be told.
std::optional<unsigned> affinity_cores();

// The smaller of the affinity and the quota; the machine's count when neither can be told; at
// least 1.
unsigned usable_cores(const CoreSources& sources = {});
// usable_cores(), but at most `most` (and at least 1): for an engine whose own count is the
// machine's cores up to a few, since more threads do not speed it up.
unsigned usable_cores_up_to(unsigned most, const CoreSources& sources = {});

}  // namespace sivo

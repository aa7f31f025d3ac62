// How many CPUs this process may use, for sizing pools of helper threads.
//
// std::thread::hardware_concurrency() counts every CPU of the host. Under
// taskset, systemd's AllowedCPUs/CPUQuota or a container limit the process
// gets far fewer, and a helper per host CPU then only adds switching and
// memory. So the count is the smaller of the CPUs in the affinity mask and
// the CPU quota of the process's cgroup (quota / period, rounded up), at
// least 1.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvxia {

// Computed once, on first use, for the whole process.
unsigned UsableCpus();

namespace cpus {

// The CPUs of a cgroup v2 "cpu.max" text ("max 100000", "150000 100000"):
// the quota divided by the period, rounded up; none when unlimited or
// unreadable.
std::optional<unsigned> FromCpuMax(std::string_view text);

// The same for cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us (a quota
// of -1 is unlimited).
std::optional<unsigned> FromCfsQuota(std::string_view quota, std::string_view period);

// The CPU limit of the cgroups named in a /proc/<pid>/cgroup text, looking
// for their files under `root` + "/sys/fs/cgroup" (root "" on a real host).
// The process's own cgroup and each of its ancestors may set a quota; the
// smallest counts. A cgroup path that does not exist under the mount (a
// container sees its host's path) is walked up to the mount's own folder,
// which is then the container's cgroup.
std::optional<unsigned> CgroupLimit(std::string_view procCgroup, const std::string& root);

// The CPUs in this process's affinity mask; none when it cannot be read.
std::optional<unsigned> AffinityCpus();

// What UsableCpus computes, from its parts: the smaller of the two limits
// present, else `fallback`; at least 1.
unsigned Combine(std::optional<unsigned> affinity, std::optional<unsigned> quota, unsigned fallback);

}  // namespace cpus
}  // namespace orvxia

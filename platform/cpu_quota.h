#pragma once
// The CPU quota of the process's control group, which a container or a service
// manager may set far below the processors the process can see.
#include <string>

namespace zel {

// The processors the quota amounts to, rounded up: the smallest over the process's
// group and the groups above it, in cgroup v2 (cpu.max) and v1 (cpu.cfs_quota_us over
// cpu.cfs_period_us). 0 when there is no quota or nothing can be made of the files.
// root is put in front of every path read ("" for this system's own /proc and /sys).
unsigned cgroup_cpu_limit(const std::string& root);

}  // namespace zel

// The CPU quota read from a made-up /proc and /sys: cgroup v2 and v1, limits set
// above the process's own group, namespaced mounts, and files that make no sense.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/cpu_quota.h"
#include "tests/temp_dir.h"

namespace zel {
namespace {

// One line of /proc/self/mountinfo. The fourth field is the part of the hierarchy that is mounted,
// the fifth is where it is mounted, and the type follows the dash. The closing newline lets a case
// join two mounts by concatenation.
const std::string V2_MOUNT = "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string V1_MOUNT =
    "20 25 0:18 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n";

// One made-up machine and the CPU count expected from it.
struct QuotaCase {
    const char* name;
    std::string mountinfo;
    std::string groups;                                      // /proc/self/cgroup
    // Names are relative to sys/fs/cgroup, so v1 files start with their own mount directory,
    // "cpu,cpuacct/".
    std::vector<std::pair<std::string, std::string>> files;  // under /sys/fs/cgroup
    // 0 means no limit. Otherwise it is quota divided by period, rounded up: 150000 / 100000 gives
    // 2, and 50000 / 100000 gives 1.
    unsigned cpus;
};

// The smallest limit on the way up wins: a parent at 200000 / 100000 and a child at 400000 /
// 100000 give 2. Where mountinfo shows /docker/abc itself as the mounted part, the group's files
// lie directly in the mount point. Values that cannot be used, such as a zero period, must give 0
// and not an error.
TEST(CpuQuota, FromTheGroupFiles) {
    const QuotaCase cases[] = {
        {"v2, no quota", V2_MOUNT, "0::/job\n", {{"job/cpu.max", "max 100000\n"}}, 0},
        {"v2, one CPU", V2_MOUNT, "0::/job\n", {{"job/cpu.max", "100000 100000\n"}}, 1},
        {"v2, a share rounds up", V2_MOUNT, "0::/job\n", {{"job/cpu.max", "150000 100000\n"}}, 2},
        {"v2, set on a parent",
         V2_MOUNT,
         "0::/job/step\n",
         {{"job/cpu.max", "300000 100000\n"}, {"job/step/cpu.max", "max 100000\n"}},
         3},
        {"v2, the tightest on the way up",
         V2_MOUNT,
         "0::/job/step\n",
         {{"job/cpu.max", "200000 100000\n"}, {"job/step/cpu.max", "400000 100000\n"}},
         2},
        {"v2 in a namespace: the group is the mount's top", V2_MOUNT, "0::/\n", {{"cpu.max", "50000 100000\n"}}, 1},
        {"v1, half a CPU",
         V1_MOUNT,
         "4:cpu,cpuacct:/docker/abc\n",
         {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "50000\n"},
          {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
         1},
        {"v1, no quota",
         V1_MOUNT,
         "4:cpu,cpuacct:/docker/abc\n",
         {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
          {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1, a mount that shows only the process's group",
         "20 25 0:18 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpuacct,cpu\n",
         "4:cpu,cpuacct:/docker/abc\n",
         {{"cpu,cpuacct/cpu.cfs_quota_us", "400000\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         4},
        {"both, the smaller",
         V2_MOUNT + V1_MOUNT,
         "4:cpu,cpuacct:/a\n0::/b\n",
         {{"b/cpu.max", "500000 100000\n"},
          {"cpu,cpuacct/a/cpu.cfs_quota_us", "200000\n"},
          {"cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"}},
         2},
        {"a cpu.max that is not numbers", V2_MOUNT, "0::/job\n", {{"job/cpu.max", "banana 100000\n"}}, 0},
        {"a period of zero", V2_MOUNT, "0::/job\n", {{"job/cpu.max", "100000 0\n"}}, 0},
        {"a quota with more after it", V2_MOUNT, "0::/job\n", {{"job/cpu.max", "100000x 100000\n"}}, 0},
        {"no group files at all", V2_MOUNT, "0::/job\n", {}, 0},
        {"a cgroup file without paths", V2_MOUNT, "garbage\n", {{"cpu.max", "100000 100000\n"}}, 0},
        {"no cgroup mounts", "", "0::/job\n", {{"job/cpu.max", "100000 100000\n"}}, 0},
    };
    for (const QuotaCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree for each case, so files left by one case cannot supply a quota to the next.
        test::TempDir root;
        std::filesystem::create_directories(root / "proc/self");
        test::write_file(root / "proc/self/mountinfo", c.mountinfo);
        test::write_file(root / "proc/self/cgroup", c.groups);
        for (const auto& [name, text] : c.files) {
            const std::string path = root / ("sys/fs/cgroup/" + name);
            // Groups can be nested, as in job/step, so the parent directories are made for each
            // file. Directories that already exist are no error.
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            test::write_file(path, text);
        }
        // The mount points in mountinfo are absolute, so they have to be looked up below root;
        // otherwise the real machine's own quota would be read.
        EXPECT_EQ(cgroup_cpu_limit(root.path()), c.cpus);
    }
}

// With a root that does not exist, neither the mounts nor the groups can be read, and the answer
// is 0 as for an unlimited process.
TEST(CpuQuota, NothingToReadIsNoQuota) { EXPECT_EQ(cgroup_cpu_limit("/nonexistent-root"), 0u); }

}  // namespace
}  // namespace zel

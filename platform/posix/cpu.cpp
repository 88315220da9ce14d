#include "platform/cpu.h"

#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#endif

#include "platform/cpu_quota.h"

namespace zel {

namespace {

unsigned visible_cpu_count() {
#ifdef __linux__
    // The affinity mask, which taskset and container runtimes narrow.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return unsigned(n);
    }
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? unsigned(online) : 1;
}

}  // namespace

unsigned usable_cpu_count() {
    const unsigned visible = visible_cpu_count();
    // A quota can only lower the count; the files that hold it cost a dozen calls.
    if (visible == 1) return 1;
    const unsigned quota = cgroup_cpu_limit("");
    return quota != 0 && quota < visible ? quota : visible;
}

}  // namespace zel

#include "platform/clock.h"

#include <time.h>

namespace zel {

std::int64_t monotonic_ns() {
    timespec ts{};
#ifdef CLOCK_MONOTONIC_COARSE
    // Linux: read from the vDSO without a syscall, at the timer tick's resolution.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
#else
    clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace zel

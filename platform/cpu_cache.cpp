#include <atomic>

#include "platform/clock.h"
#include "platform/cpu.h"

namespace zel {

namespace {

// A second: an affinity or quota change reaches the next calls soon enough, and the
// dozen calls of a fresh count are spread so thin that no call pays for them.
constexpr std::int64_t REFRESH_NS = 1'000'000'000;

std::atomic<unsigned> cached_count{0};
std::atomic<std::int64_t> refresh_due{0};
std::atomic<bool> refreshing{false};

}  // namespace

unsigned recent_cpu_count() {
    const unsigned cached = cached_count.load(std::memory_order_relaxed);
    if (cached != 0 && monotonic_ns() < refresh_due.load(std::memory_order_relaxed)) return cached;
    // One caller refreshes; the others go on with the count they have, if any.
    if (cached != 0 && refreshing.exchange(true, std::memory_order_acquire)) return cached;
    const unsigned fresh = usable_cpu_count();
    cached_count.store(fresh, std::memory_order_relaxed);
    refresh_due.store(monotonic_ns() + REFRESH_NS, std::memory_order_relaxed);
    refreshing.store(false, std::memory_order_release);
    return fresh;
}

}  // namespace zel

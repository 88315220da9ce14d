/*
 * Simulates one failure per kind of operation: an arm function stores a count, the matching
 * fault_on function uses it up through count_down, and the call that takes it from 1 to 0 is told
 * to fail.
 */
#include "platform/fault_seam.h"

#include <atomic>

namespace zel {

namespace {

std::atomic<long> reads_until_fault{0};
std::atomic<long> writes_until_fault{0};
std::atomic<long> syncs_until_fault{0};
std::atomic<long> allocations_until_fault{0};
std::atomic<long> thread_starts_until_fault{0};

// fetch_sub returns the value before the subtraction: armed with 3, successive calls see 3, 2 and
// 1, and the third returns true.
bool count_down(std::atomic<long>& counter) {
    if (counter.load(std::memory_order_relaxed) == 0) return false;
    return counter.fetch_sub(1, std::memory_order_relaxed) == 1;
}

}  // namespace

void arm_read_fault(long n) { reads_until_fault.store(n); }
void arm_write_fault(long n) { writes_until_fault.store(n); }
void arm_sync_fault(long n) { syncs_until_fault.store(n); }
void arm_allocation_fault(long n) { allocations_until_fault.store(n); }
void arm_thread_fault(long n) { thread_starts_until_fault.store(n); }

bool fault_on_read() { return count_down(reads_until_fault); }
bool fault_on_write() { return count_down(writes_until_fault); }
bool fault_on_sync() { return count_down(syncs_until_fault); }
bool fault_on_allocation() { return count_down(allocations_until_fault); }
bool fault_on_thread_start() { return count_down(thread_starts_until_fault); }

}  // namespace zel

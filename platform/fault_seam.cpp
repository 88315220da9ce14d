#include "platform/fault_seam.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace zel {

namespace {

std::atomic<long> reads_until_fault{0};
std::atomic<long> writes_until_fault{0};
std::atomic<long> syncs_until_fault{0};
std::atomic<long> allocations_until_fault{0};
std::atomic<long> thread_starts_until_fault{0};
std::atomic<long> writes_until_pause{0};

struct Pause {
    std::mutex lock;
    std::condition_variable changed;
    bool waiting = false, released = false;
};

Pause& write_pause() {
    static Pause pause;
    return pause;
}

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
void arm_write_pause(long n) {
    Pause& pause = write_pause();
    const std::lock_guard<std::mutex> guard(pause.lock);
    pause.waiting = false;
    pause.released = false;
    writes_until_pause.store(n);
}

void await_write_pause() {
    Pause& pause = write_pause();
    std::unique_lock<std::mutex> guard(pause.lock);
    pause.changed.wait(guard, [&] { return pause.waiting; });
}

void release_write_pause() {
    Pause& pause = write_pause();
    {
        const std::lock_guard<std::mutex> guard(pause.lock);
        pause.released = true;
    }
    pause.changed.notify_all();
}

bool fault_on_write() {
    if (count_down(writes_until_pause)) {
        Pause& pause = write_pause();
        std::unique_lock<std::mutex> guard(pause.lock);
        pause.waiting = true;
        pause.changed.notify_all();
        pause.changed.wait(guard, [&] { return pause.released; });
    }
    return count_down(writes_until_fault);
}
bool fault_on_sync() { return count_down(syncs_until_fault); }
bool fault_on_allocation() { return count_down(allocations_until_fault); }
bool fault_on_thread_start() { return count_down(thread_starts_until_fault); }

}  // namespace zel

#include "filecodec/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "filecodec/chunk_plan.h"
#include "platform/thread.h"

namespace zel {

namespace {

static_assert(MAX_THREADS <= sizeof SharedWork::to_wake);

// A helper that has just finished looks for new work this many times, yielding its
// processor in between, before it sleeps: calls that follow one another (a caller's
// loop, a batch) then find it awake, where a sleeping thread takes tens of
// microseconds to wake on a virtual machine, longer than a small call's work.
constexpr int LOOKS_BEFORE_SLEEP = 64;

struct Helper {
    Thread thread;
    bool started = false;                     // a thread runs in this slot, idle or working
    bool stop = false;                        // asked to end while idle
    std::atomic<SharedWork*> work = nullptr;  // given, and not yet returned from
    std::condition_variable wake;             // work was given, or stop set
};

struct HelperPool {
    std::mutex lock;
    Helper helpers[MAX_THREADS];
    Helper* idle[MAX_THREADS] = {};  // a stack of the idle helpers
    unsigned idle_count = 0;
    std::condition_variable work_left;  // some work's `inside` fell to 0
};

void forget_all_helpers();

// Never destroyed: at exit a helper may still be inside work another thread gave it.
HelperPool& pool() {
    static HelperPool* const p = [] {
        HelperPool* made = new HelperPool;
        at_fork([] { pool().lock.lock(); }, [] { pool().lock.unlock(); }, forget_all_helpers);
        return made;
    }();
    return *p;
}

// In the child of a fork, where no helper runs: every slot free, the lock (held by
// the thread that forked) and the wake-ups made anew over the old ones, which are not
// destroyed, since destroying a wake-up that dead threads wait on may block.
void forget_all_helpers() { new (&pool()) HelperPool; }

Helper* free_slot(HelperPool& p) {
    for (Helper& h : p.helpers)
        if (!h.started) return &h;
    return nullptr;
}

// Wakes up to two of the helpers given the work that are still asleep (the lock held).
void wake_more(HelperPool& p, SharedWork* work) {
    for (int i = 0; i < 2 && work->to_wake_count > 0; ++i)
        p.helpers[work->to_wake[--work->to_wake_count]].wake.notify_one();
}

void left_work(HelperPool& p, SharedWork* work, unsigned count) {
    work->inside -= count;
    if (work->inside == 0) p.work_left.notify_all();
}

void helper_main(void* arg);

// Starts a thread in slot h for `work`, which already counts it inside; the lock is
// held on entry and exit and dropped for the start. On failure the work's remaining
// starts are dropped too.
bool start_helper(HelperPool& p, Helper* h, SharedWork* work, std::unique_lock<std::mutex>& guard) {
    h->started = true;
    h->work = work;
    guard.unlock();
    const bool ok = start_thread(&h->thread, helper_main, h);
    guard.lock();
    if (!ok) {
        h->started = false;
        h->work = nullptr;
        const unsigned dropped = 1 + work->to_start;
        work->to_start = 0;
        left_work(p, work, dropped);
    }
    return ok;
}

void helper_main(void* arg) {
    Helper& h = *static_cast<Helper*>(arg);
    HelperPool& p = pool();
    std::unique_lock<std::mutex> guard(p.lock);
    for (;;) {
        h.wake.wait(guard, [&] { return h.work.load() != nullptr || h.stop; });
        SharedWork* const work = h.work.load();
        if (work == nullptr) return;
        wake_more(p, work);
        if (work->to_start > 0) {
            --work->to_start;
            Helper* next = free_slot(p);
            if (next != nullptr) {
                start_helper(p, next, work, guard);
            } else {
                const unsigned dropped = 1 + work->to_start;
                work->to_start = 0;
                left_work(p, work, dropped);
            }
        }
        guard.unlock();
        work->run(work->context);
        // Read before the work is left: its owner may end it at once.
        const bool look = work->followed_soon;
        guard.lock();
        h.work = nullptr;
        p.idle[p.idle_count++] = &h;
        left_work(p, work, 1);
        if (!look) continue;
        guard.unlock();
        for (int i = 0; i < LOOKS_BEFORE_SLEEP && h.work.load(std::memory_order_acquire) == nullptr; ++i)
            std::this_thread::yield();
        guard.lock();
    }
}

// Ends the idle helpers at exit; busy ones are left to the end of the process. In a
// Windows DLL this runs only once the system has ended every other thread, perhaps
// one holding the pool's lock: there is nothing left to end then.
struct EndAtExit {
    ~EndAtExit() {
        if (!threads_gone_at_exit()) end_idle_helpers();
    }
} end_at_exit;

}  // namespace

unsigned share_work(SharedWork* work, unsigned helpers) {
    if (helpers == 0) return 0;
    HelperPool& p = pool();
    std::unique_lock<std::mutex> guard(p.lock);
    unsigned sure = 0;
    for (; sure < helpers && p.idle_count > 0; ++sure) {
        Helper* h = p.idle[--p.idle_count];
        h->work = work;
        ++work->inside;
        work->to_wake[work->to_wake_count++] = static_cast<unsigned char>(h - p.helpers);
    }
    wake_more(p, work);
    unsigned free_slots = 0;
    for (const Helper& h : p.helpers) free_slots += h.started ? 0 : 1;
    const unsigned new_ones = std::min(helpers - sure, free_slots);
    if (new_ones == 0) return sure;
    work->inside += new_ones;
    work->to_start = new_ones - 1;
    return start_helper(p, free_slot(p), work, guard) ? sure + 1 : sure;
}

void end_shared_work(SharedWork* work) {
    HelperPool& p = pool();
    std::unique_lock<std::mutex> guard(p.lock);
    const unsigned dropped = work->to_start;
    work->to_start = 0;
    work->inside -= dropped;
    p.work_left.wait(guard, [&] { return work->inside == 0; });
}

void end_idle_helpers() {
    HelperPool& p = pool();
    Helper* ending[MAX_THREADS];
    unsigned count = 0;
    {
        const std::lock_guard<std::mutex> guard(p.lock);
        while (p.idle_count > 0) {
            Helper* h = p.idle[--p.idle_count];
            h->stop = true;
            h->wake.notify_one();
            ending[count++] = h;
        }
    }
    for (unsigned i = 0; i < count; ++i) join_thread(&ending[i]->thread);
    const std::lock_guard<std::mutex> guard(p.lock);
    for (unsigned i = 0; i < count; ++i) {
        ending[i]->stop = false;
        ending[i]->started = false;
    }
}

}  // namespace zel

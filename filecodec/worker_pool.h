#pragma once
// The process's helper threads, shared by the file passes and the buffer calls. They
// start on first need and are kept, so that a later call pays a wake-up rather than a
// thread start; the idle ones end at exit (or when the library is unloaded), and the
// child of a fork forgets them and starts its own.
namespace zel {

// Work that any number of threads may share: each runs run(context), which claims
// pieces until none is left, so that the work is done whoever and however many take
// part, the calling thread included.
struct SharedWork {
    void (*run)(void* context) = nullptr;
    void* context = nullptr;
    // Whether more such work follows at once (a caller's loop of calls), so that the
    // helpers look for it a while before they sleep; work that comes milliseconds
    // apart would find them asleep anyway, and their looking would take processors
    // from the work that runs meanwhile.
    bool followed_soon = true;
    // The pool's, guarded by its lock.
    unsigned inside = 0;    // helpers given the work that have not returned from it
    unsigned to_start = 0;  // helpers still to be started for it, each by the one before
    // Idle helpers given the work and not yet woken: each one woken wakes two more, so
    // that the caller makes one wake-up call and the last helper waits a few hops.
    unsigned char to_wake[32] = {};
    unsigned to_wake_count = 0;
};

// Gives the work to up to `helpers` pool threads: idle ones first, then new ones
// within MAX_THREADS in all, each new one starting the next before it works, so the
// caller pays for one start at most. Returns how many will run the work for sure;
// more may join as they start. The caller goes on with its own part meanwhile.
unsigned share_work(SharedWork* work, unsigned helpers);

// Starts no more helpers for the work and waits until every helper given it has
// returned from it; then the work's context may go.
void end_shared_work(SharedWork* work);

// Ends the idle helpers (new ones start on the next need): at exit, and in tests that
// need threads to be started again.
void end_idle_helpers();

}  // namespace zel

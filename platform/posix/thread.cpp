#include "platform/thread.h"

#include <pthread.h>

#include "platform/fault_seam.h"

namespace zel {

namespace {

// A C++ function for pthread_create: with C linkage its name would leave the library.
void* thread_entry(void* arg) {
    const Thread& t = *static_cast<Thread*>(arg);
    t.main(t.arg);
    return nullptr;
}

}  // namespace

bool start_thread(Thread* thread, ThreadMain main, void* arg) {
    if (fault_on_thread_start()) return false;
    thread->main = main;
    thread->arg = arg;
    pthread_t id;
    if (pthread_create(&id, nullptr, thread_entry, thread) != 0) return false;
    thread->native = std::uintptr_t(id);
    return true;
}

void join_thread(Thread* thread) { pthread_join(pthread_t(thread->native), nullptr); }

void at_fork(void (*prepare)(), void (*parent)(), void (*child)()) { pthread_atfork(prepare, parent, child); }

// A shared library's destructors run in exit(), while the other threads still run.
bool threads_gone_at_exit() { return false; }

}  // namespace zel

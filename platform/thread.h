#pragma once
// Threads as every room starts them: a start that may fail (a thread that cannot be
// had must mean less parallel work, never the end of the process, and no exceptions
// are thrown), a join, and the hooks a process-wide pool needs around fork. The start
// consults the test seam (platform/fault_seam.h), so that tests can refuse the Nth.
#include <cstdint>

namespace zel {

using ThreadMain = void (*)(void* arg);

// A started thread. It must stay where it is from start_thread until join_thread.
struct Thread {
    std::uintptr_t native = 0;
    ThreadMain main = nullptr;
    void* arg = nullptr;
};

// Runs main(arg) on a new thread; false when the system (or the seam) refuses.
bool start_thread(Thread* thread, ThreadMain main, void* arg);

// Waits for the thread to return.
void join_thread(Thread* thread);

// Around fork (POSIX): prepare runs in the forking thread before the fork, parent and
// child after it in each process. The child has only the thread that forked, so a
// pool must forget its other threads there. Nothing happens on Windows, which has no
// fork.
void at_fork(void (*prepare)(), void (*parent)(), void (*child)());

// Whether the process is past the point where its other threads were ended without
// notice: on Windows, while a DLL's destructors run at the process's end (they run
// after every other thread is gone, and a lock one of them held stays held). A pool
// must not wait for its threads then. False elsewhere, where destructors run first.
bool threads_gone_at_exit();

}  // namespace zel

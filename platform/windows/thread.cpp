#include "platform/thread.h"

#include <process.h>

#include "platform/fault_seam.h"
#include "platform/windows/native.h"

namespace zel {

namespace {

// _beginthreadex rather than CreateThread, so that the C runtime sets up its own
// state for the thread.
unsigned __stdcall thread_entry(void* arg) {
    const Thread& t = *static_cast<Thread*>(arg);
    t.main(t.arg);
    return 0;
}

}  // namespace

bool start_thread(Thread* thread, ThreadMain main, void* arg) {
    if (fault_on_thread_start()) return false;
    thread->main = main;
    thread->arg = arg;
    const std::uintptr_t handle = _beginthreadex(nullptr, 0, thread_entry, thread, 0, nullptr);
    if (handle == 0) return false;
    thread->native = handle;
    return true;
}

void join_thread(Thread* thread) {
    const auto handle = reinterpret_cast<HANDLE>(thread->native);
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
}

void at_fork(void (*)(), void (*)(), void (*)()) {}

}  // namespace zel

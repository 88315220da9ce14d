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

// A DLL cannot wait for its threads while it is being unloaded: the loader holds its
// lock then, and a thread needs that lock to end, so FreeLibrary on zel.dll would hang
// in the pool's destructor. The module that starts threads is therefore pinned: it
// stays loaded to the end of the process (a program is anyway), where the threads are
// gone before any destructor runs.
void pin_this_module() {
    static const bool pinned = [] {
        static const char anchor = 0;
        HMODULE module = nullptr;
        return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                  reinterpret_cast<LPCWSTR>(&anchor), &module) != 0;
    }();
    static_cast<void>(pinned);
}

}  // namespace

bool start_thread(Thread* thread, ThreadMain main, void* arg) {
    if (fault_on_thread_start()) return false;
    pin_this_module();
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

bool threads_gone_at_exit() {
    using ShutdownQuery = BOOLEAN(NTAPI*)();
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return false;
    const auto query = reinterpret_cast<ShutdownQuery>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlDllShutdownInProgress")));
    return query != nullptr && query() != 0;
}

}  // namespace zel

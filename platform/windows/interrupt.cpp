#include "platform/interrupt.h"

#include <atomic>

#include "platform/windows/native.h"

namespace zel {

namespace {

std::atomic<const OutputFile*> output_to_remove{nullptr};
std::atomic<bool> event_waiting{false};
// Held by the run while it creates and registers its output, and from the end of the
// pass on; the handler takes it before it cleans up.
SRWLOCK run_step = SRWLOCK_INIT;

// The system calls this on a thread of its own while the pass goes on.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: break;
        default: return FALSE;
    }
    event_waiting.store(true);
    // A run that kept its output ends holding the lock, so this never returns then.
    AcquireSRWLockExclusive(&run_step);
    if (const OutputFile* out = output_to_remove.exchange(nullptr)) {
        stop_output_writes();
        discard_output(*out);
    }
    // The status of a console program ended by Ctrl+C, whichever event it was.
    TerminateProcess(GetCurrentProcess(), DWORD(STATUS_CONTROL_C_EXIT));
    return TRUE;
}

}  // namespace

void install_interrupt_cleanup() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void set_output_to_remove(const OutputFile* out) { output_to_remove.store(out); }

void hold_interrupts() { AcquireSRWLockExclusive(&run_step); }

void release_interrupts() { ReleaseSRWLockExclusive(&run_step); }

bool interrupt_pending() { return event_waiting.load(); }

}  // namespace zel

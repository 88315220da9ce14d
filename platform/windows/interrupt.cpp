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

bool is_ending_event(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
           event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

std::atomic<bool>* stop_request = nullptr;
std::atomic<int> requested_by{0};  // the event, plus one

[[noreturn]] void end_as_interrupted() {
    TerminateProcess(GetCurrentProcess(), DWORD(STATUS_CONTROL_C_EXIT));
    for (;;) Sleep(INFINITE);
}

// The run that stops itself. The handler does not return: for the window closed, a
// logoff or shutdown, the system would end the process as soon as it did; the run's
// end_by_interrupt ends it instead. A second event ends it at once.
BOOL WINAPI on_stop_event(DWORD event) {
    if (!is_ending_event(event)) return FALSE;
    int none = 0;
    if (!requested_by.compare_exchange_strong(none, int(event) + 1)) end_as_interrupted();
    stop_request->store(true);
    for (;;) Sleep(INFINITE);
}

}  // namespace

void install_interrupt_cleanup() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void install_interrupt_request(std::atomic<bool>* stop) {
    stop_request = stop;
    SetConsoleCtrlHandler(on_stop_event, TRUE);
}

int interrupt_requested() { return requested_by.load(); }

void end_by_interrupt() { end_as_interrupted(); }

void set_output_to_remove(const OutputFile* out) { output_to_remove.store(out); }

void hold_interrupts() { AcquireSRWLockExclusive(&run_step); }

void release_interrupts() { ReleaseSRWLockExclusive(&run_step); }

bool interrupt_pending() { return event_waiting.load(); }

}  // namespace zel

#pragma once
// What happens to a run that is stopped from outside: no data of its output is left
// under any name, and the process then ends by the same signal (its default action),
// so that a parent shell, xargs or make sees it killed and stops too.
#include <atomic>

#include "platform/file_io.h"

namespace zel {

// Takes over every signal whose default action ends the process, unless it was
// ignored or handled when the program started (nohup, a background job, a sanitizer's
// handlers stay as they are). SIGPIPE and SIGXFSZ are ignored instead, so that a
// closed pipe or a file-size limit shows up as a failed write. Call it from the thread
// that runs the pass; a signal that lands on another thread is passed on to that one.
void install_interrupt_cleanup();

// The output an interrupt destroys; nullptr for none. It must stay valid while it is
// registered.
void set_output_to_remove(const OutputFile* out);

// Holds the signals taken over back (they are delivered on release, in this thread),
// so that creating and registering an output, or ending the run, is one step.
// Release restores the mask that hold found.
void hold_interrupts();
void release_interrupts();

// An interrupt held back and waiting for release.
bool interrupt_pending();

// ---- A run that stops itself ----
// For a run of many outputs (a batch), which cannot be cleaned up from a handler: the
// same signals are taken over (the same exceptions), but the first one only sets
// *stop and is kept; the run then winds down on its own threads (its pending outputs
// abandoned, what is done recorded) and calls end_by_interrupt. A second one does not
// wait: the process ends by it at once. A fault of the program's own code ends it at
// once too. On Windows the console events (Ctrl+C, Ctrl+Break, the window closed, a
// logoff or shutdown) stand for the signals.
void install_interrupt_request(std::atomic<bool>* stop);

// The signal (on Windows the console event, plus one) that asked the run to stop; 0
// for none.
int interrupt_requested();

// Ends the process by the signal that asked it to stop, as if the signal had found it
// with its default action (on Windows, with the status of a program ended by Ctrl+C).
[[noreturn]] void end_by_interrupt();

}  // namespace zel

#pragma once
// What happens to a run that is stopped from outside: no data of its output is left
// under any name, and the process then ends by the same signal (its default action),
// so that a parent shell, xargs or make sees it killed and stops too.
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

}  // namespace zel

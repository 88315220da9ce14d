#pragma once
// What happens to a run that is stopped from outside: the incomplete output is
// removed and the process exits with 128 + the signal number.
namespace zel {

// SIGINT, SIGTERM and SIGHUP clean up and exit; SIGPIPE and SIGXFSZ are ignored, so
// that a closed pipe or a file-size limit shows up as a failed write instead.
void install_interrupt_cleanup();

// The regular-file output to remove if the run is stopped; nullptr for none. The path
// must outlive the registration.
void set_output_to_remove(const char* path);

// Holds the interrupting signals back (they are delivered on release), so that the
// output can be created and registered for removal as one step.
void hold_interrupts();
void release_interrupts();

}  // namespace zel

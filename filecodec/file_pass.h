#pragma once
// One whole pass from path to path, as the program and the library both run it: open
// the input, plan from it alone (so every refusal comes before the output exists),
// create the output, stream the pass, and leave no data of an output left incomplete.
#include <cstddef>

#include "filecodec/passes.h"

namespace zel {

// What a caller adds around creating and ending the output. The program holds its
// interrupting signals while the output is created and registered for cleanup, and
// while the run ends, so that no signal falls between the steps; the library leaves
// signals alone and passes NO_INTERRUPTS.
struct OutputInterrupts {
    void (*hold)();
    void (*release)();
    void (*remove_on_interrupt)(const OutputFile* out);  // nullptr: the pass is over
    bool (*interrupted)();                               // an interrupt is held back
};

// The library's: nothing around the output.
extern const OutputInterrupts NO_INTERRUPTS;

// How a run ends. The numbers are the program's exit statuses, which the library's
// ZEL_ statuses repeat.
enum class RunStatus : int { done = 0, cannot_open = 1, refused = 2, pass_failed = 3 };

// Why a run failed, for a caller that reports the cause as well as the status (the
// library): the step's own reason, and for a failed system call its error number and
// whether the input's or the output's.
enum class RunCause : int { none, system, malformed, too_large, not_regular, same_file, changed, name_taken };

struct RunFailure {
    RunCause cause = RunCause::none;
    bool on_output = false;
    int error_number = 0;  // errno's values, whichever thread failed; 0 when the system gave none
};

// The output may be neither the input nor any of the
// not_output files (the program's key file and standard output). Holding interrupts, a run
// that kept its output returns with the interrupts still held: it is over, and a later
// signal must not look like its interruption.
RunStatus transform_file(bool encoding, const char* in_path, const char* out_path, const KeySetting& key,
                         const ProgressHooks& hooks, const PassOptions& options, const FileIdentity* not_output,
                         std::size_t not_output_count, const OutputInterrupts& interrupts, RunFailure* why = nullptr);

}  // namespace zel

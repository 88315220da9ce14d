#pragma once
#include "filecodec/passes.h"

namespace zel {

// The exit statuses; failures print nothing, the status is the report.
enum ExitStatus : int {
    EXIT_DONE = 0,         // usage shown, mode neither e nor d, or a pass finished
    EXIT_CANNOT_OPEN = 1,  // input cannot be opened or output cannot be created
    EXIT_REFUSED = 2,      // input malformed, too large for the format, or not regular
    EXIT_PASS_FAILED = 3,  // read, write, flush or allocation failed; output removed
    EXIT_KEY_SETTING = 4,  // key setting missing, ambiguous or malformed
};

inline constexpr char USAGE_LINE[] = "ZEL [e-encode|d-decode] <in_file> <out_file>\n";

// One whole-file pass as the program runs it: open the input, plan the pass, create
// the output, run the pass, then keep the output or remove it. The exit status; the
// progress line goes to progress_to.
int run_file_pass(bool encoding, const char* in_path, const char* out_path, const KeySetting& key,
                  const PassOptions& options, FileHandle progress_to);

// The whole program: argv as main receives it, the process exit status returned.
// The options are internal (the reference build runs one thread on the reference kernel).
int run(int argc, char** argv, const PassOptions& options = {});

}  // namespace zel

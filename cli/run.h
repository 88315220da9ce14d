#pragma once
#include "filecodec/passes.h"
#include "zel/zel.h"

namespace zel {

inline constexpr char USAGE_LINE[] = "ZEL [e-encode|d-decode] <in_file> <out_file>\n";

// One whole-file pass as the program runs it: open the input, plan the pass, create
// the output, run the pass, then keep the output or remove it. The exit status, one of
// the library's ZEL_ statuses (failures print nothing: the status is the report); the
// progress line goes to progress_to.
int run_file_pass(bool encoding, const char* in_path, const char* out_path, const KeySetting& key,
                  const PassOptions& options, FileHandle progress_to);

// The whole program: argv as main receives it, the process exit status returned
// (ZEL_OK also when the usage is shown or the mode is neither e nor d).
// The options are internal (the reference build runs one thread on the reference kernel).
int run(int argc, char** argv, const PassOptions& options = {});

}  // namespace zel

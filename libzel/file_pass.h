#pragma once
// One whole pass from path to path, as the program and the library both run it: open
// the input, plan from it alone (so every refusal comes before the output exists),
// create the output, stream the pass, and remove an output left incomplete.
#include "filecodec/passes.h"

namespace zel {

// What a caller adds around creating the output. The program holds its interrupting
// signals while the output is created and registered for removal, so no signal falls
// between the two; the library leaves signals alone and passes none.
struct OutputWatch {
    void (*hold)();
    void (*release)();
    void (*remove_on_interrupt)(const char* path);  // nullptr: the pass is over
};

// A ZEL_ status (zel/zel.h).
int transform_file(bool encoding, const char* in_path, const char* out_path, const KeySetting& key,
                   const ProgressHooks& hooks, const PassOptions& options, const OutputWatch* watch);

}  // namespace zel

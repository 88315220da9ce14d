#pragma once
// Paths given to zelkit with no command: files and folders dropped onto the program
// (a file manager starts it with their paths) or sent to it (Send To).
#include "zelkit/arguments.h"

namespace zel {

// The suffix the paths are told apart by.
inline constexpr char DROP_SUFFIX[] = ".zel";

// Each path encoded or decoded beside itself: a file NAME.zel decoded to NAME, any
// other file NAME encoded to NAME.zel; a folder NAME.zel decoded to the tree NAME, any
// other folder encoded to the tree NAME.zel (each file in it with the suffix added, or
// taken off), with the journal in the new tree. Outputs are made whole by the batch
// engine, and an output that exists is never replaced: it is reported and the rest is
// done. The key: ZEL_KEY or ZEL_KEY_FILE, else the default key file. When the
// program's console is its alone (Windows started it for a file manager, and the
// window would close with it), the summary waits for a key press. The exit status;
// KIT_USAGE when the first path names nothing (a mistyped command).
int drop_command(const KitOptions& options);

}  // namespace zel

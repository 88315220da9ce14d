#pragma once
// Files a run writes and reads back itself (a resume's sorted journal runs), which no
// name leads to: each goes with its handle, and so with the process however it ends,
// leaving nothing on disk behind a crash or a kill.
#include "platform/file_io.h"

namespace zel {

// Open for reading (read_at) and writing (write_all, at its end), in folder ("" for
// the current one) or else in the system's folder for temporary files. NO_FILE where
// neither can have one: a POSIX system without unnamed files (Linux's O_TMPFILE)
// would give it a name for a moment, which a kill then could leave; the caller keeps
// its data in memory instead. Closed with close_quietly.
FileHandle open_scratch_file(const char* folder);

}  // namespace zel

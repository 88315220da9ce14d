#pragma once
// The FUSE operations of the view: read-only (forward and reverse), and the writing
// ones of -o rw (zelfs/spool.h) on top.
#include "zelfs/fuse_api.h"
#include "zelfs/source.h"

namespace zel {

// The operations for the source's mode; private_data is the Source.
fuse_operations view_operations(const Source& source);

// The mount's source, from inside an operation.
const Source& mounted_source();

struct OpenFile;

// The open file an operation's file handle stands for; null for none.
OpenFile* open_file_of(const fuse_file_info* fi);

}  // namespace zel

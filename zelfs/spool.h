#pragma once
// -o rw: a file of the forward view opened for writing gets a spool, a file of its own
// that holds its plain bytes (unnamed, beside its encoded file or in the --spool folder,
// never in memory); writes go there, and the whole spool is encoded at fsync and at
// each close after a write, into a pending file that replaces the old encoded file by
// rename once whole and durable. So the encoded file is at every moment the old one
// whole or the new one whole, whatever fails or kills zelfs; a failure is returned to
// the call that caused it (write, fsync, close). Files the view shows as they are
// (without the suffix, or not well formed) are written in place, as they are.
#include <string>

#include "zelfs/fuse_api.h"
#include "zelfs/source.h"

namespace zel {

// The spool folder of --spool, opened once ("" for beside each encoded file); false
// when it cannot be opened.
bool set_spool_folder(const std::string& path);

// The writing operations, on top of the read-only ones.
void add_spool_operations(fuse_operations* ops);

// The view's size and times of a file being written, from its spool: by its path
// (false when it is not being written), and by an open file of it.
bool spool_stat(const std::string& relative, struct stat* st);
struct OpenFile;
int spool_file_stat(const OpenFile& open, struct stat* st);

}  // namespace zel

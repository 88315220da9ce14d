#pragma once
// The pending files of the view's own encodings that a writing view stopped by a kill
// left under their hidden names (zelfs/source.h, is_own_pending_name): whole, but never
// to be named, as the file they were to replace is still there untouched.
#include "zelfs/source.h"

namespace zel {

// Removes the one at at.name in the folder held open, unless a running writer still
// holds it (another zelfs, or a batch, on the same source).
void remove_left_pending_file(const Beneath& at);

// Every one in the source's tree, folders reached beneath the root; before a writing
// view is mounted, so that none is left from before it.
void remove_left_pending_files(const Source& source);

}  // namespace zel

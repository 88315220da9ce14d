#pragma once
// The body cut into chunks that threads transform independently: each chunk's first
// key is reached by a jump of the register, and workers read their chunks by offset
// into a bounded pool of buffers. The calling thread writes the chunks strictly in
// order as they become ready, so it never waits on a worker that has finished, and
// memory stays at a few chunks per worker whatever the file's size.
#include "filecodec/passes.h"

namespace zel {

PassStatus run_chunks(const PassPlan& plan, const OutputFile& out, KeyRegister first_key, BlockRun transform,
                      const ProgressHooks& hooks, const PassOptions& options);

}  // namespace zel

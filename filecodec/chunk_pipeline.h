#pragma once
// The body cut into chunks that threads transform independently: each chunk's first
// key is reached by a jump of the register, and threads read their chunks by offset
// into a bounded pool of buffers. The chunks are written strictly in order as they
// become ready, by the calling thread when many threads share the work, by whichever
// thread finished the next chunk when one or two do; memory stays at a few chunks per
// thread whatever the file's size. A file of one or two chunks runs on the calling
// thread alone.
#include "filecodec/passes.h"

namespace zel {

PassStatus run_chunks(const PassPlan& plan, const OutputFile& out, KeyRegister first_key, BlockRun transform,
                      const ProgressHooks& hooks, const PassOptions& options);

}  // namespace zel

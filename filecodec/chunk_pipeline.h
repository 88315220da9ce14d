#pragma once
// The body cut into chunks that threads transform independently: each chunk's first
// key is reached by a jump of the register, each worker reads its chunk by offset,
// and the chunks are written strictly in order, each by the worker that holds it, so
// that memory stays at one chunk per worker whatever the file's size.
#include "filecodec/passes.h"

namespace zel {

PassStatus run_chunks(const PassPlan& plan, const OutputFile& out, KeyRegister first_key, BlockRun transform,
                      const ProgressHooks& hooks, const PassOptions& options);

}  // namespace zel

#include "platform/writeback.h"

namespace zel {

// Windows has no hint to start writing a range without waiting; the cache manager's
// lazy writer already does it, and FlushFileBuffers at the end finishes it.
Writeback* begin_writeback(FileHandle) { return nullptr; }

void start_writeback(Writeback*, std::uint64_t) {}

bool end_writeback(Writeback*) { return true; }

}  // namespace zel

#include "platform/writeback.h"

namespace zel {

// Windows has no hint to start writing a range without waiting; the cache manager's
// lazy writer already does it, and FlushFileBuffers at the end finishes it.
void start_writeback(FileHandle, std::uint64_t) {}

}  // namespace zel

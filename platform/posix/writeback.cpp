#include "platform/writeback.h"

#if defined(__linux__)
#include <fcntl.h>
#endif

namespace zel {

void start_writeback(FileHandle file, std::uint64_t offset) {
#if defined(__linux__)
    // A length of 0 runs to the end of the file. Pages already on their way are left
    // alone, so overlapping calls cost little.
    (void)sync_file_range(int(file), off64_t(offset), 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
#endif
}

}  // namespace zel

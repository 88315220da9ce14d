#pragma once
// The large buffers of the passes and the batch workers. A buffer that cannot be had
// means less parallel work or a failed job, never the end of the process, and no
// exception is thrown; the test seam (platform/fault_seam.h) can refuse the Nth.
#include <cstddef>

namespace zel {

// bytes of memory, or null when the system (or the seam) refuses.
void* allocate_buffer(std::size_t bytes);

// Null does nothing.
void free_buffer(void* buffer);

}  // namespace zel

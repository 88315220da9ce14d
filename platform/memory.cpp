#include "platform/memory.h"

#include <cstdlib>

#include "platform/fault_seam.h"

namespace zel {

void* allocate_buffer(std::size_t bytes) { return fault_on_allocation() ? nullptr : std::malloc(bytes); }

void free_buffer(void* buffer) { std::free(buffer); }

}  // namespace zel

#pragma once
// Early writeback: a long write hands its data to the disk as it goes, so that the
// final sync has little left to wait for.
#include <cstdint>

#include "platform/file_io.h"

namespace zel {

// Starts writing the dirty pages of fd from offset to its end to the device, without
// waiting for them. Only a hint: where the system has no such call, or the call
// fails, nothing happens and the final sync does it all.
void start_writeback(FileHandle file, std::uint64_t offset);

}  // namespace zel

#pragma once
// Early writeback: a long write hands its data to the disk as it goes, and has the
// disk make it durable as it goes, so that the final sync has little left to wait for.
#include <cstdint>

#include "platform/file_io.h"

namespace zel {

// The early writeback of one output; what it holds belongs to the platform layer.
struct Writeback;

// Early writeback for the regular output file, or null where the system offers none
// (or memory is short), which only costs speed: the final sync then does it all.
// Nothing starts before the first start_writeback, so a small output costs no thread.
Writeback* begin_writeback(FileHandle file);

// Everything written from offset on is complete: starts writing it to the device, and
// has a helper make whatever reached the device so far durable, without waiting for
// either. Null does nothing.
void start_writeback(Writeback* writeback, std::uint64_t offset);

// Waits for the helper's flushes, those already asked for included, and releases the
// writeback. False when one failed: the output must then count as not on disk, even
// should a later sync succeed, since the system reports a lost write only once.
// Null is true.
bool end_writeback(Writeback* writeback);

}  // namespace zel

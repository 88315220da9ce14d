#pragma once
// The gate that stop_output_writes closes, shared by the backends: how many output
// data writes are under way, whether this thread is in one, and whether the gate is
// closed. Only plain atomics, so that it is safe in a signal handler.
namespace zel {

// Every write of output data is bracketed by these two; begin says whether the write
// may go ahead, and end is owed either way.
bool begin_output_write();
void end_output_write();

// Closes the gate for good.
void close_output_writes();

// Writes under way in threads other than this one.
int output_writes_elsewhere();

}  // namespace zel

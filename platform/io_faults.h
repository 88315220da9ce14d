#pragma once
// A seam for tests: make the Nth read or write of the file layer fail as if the device
// had. Off unless a test arms it; the program itself never does.
namespace zel {

// 0 disarms; n > 0 fails the nth call from now (counted across all threads).
void arm_read_fault(long n);
void arm_write_fault(long n);

bool io_fault_on_read();
bool io_fault_on_write();

}  // namespace zel

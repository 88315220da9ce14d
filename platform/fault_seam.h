#pragma once
// A seam for tests: make the Nth read, write or sync of the file layer, the Nth buffer
// allocation (platform/memory.h), or the Nth thread start (platform/thread.h) fail as
// if the device or the system had. Off unless a test arms it; the program itself never does.
namespace zel {

// 0 disarms; n > 0 fails the nth call from now (counted across all threads).
void arm_read_fault(long n);
void arm_write_fault(long n);
void arm_sync_fault(long n);
void arm_allocation_fault(long n);
void arm_thread_fault(long n);

// n > 0: the nth write from now waits, before it is made, until the test releases it,
// so that a test sees a run stopped at a moment of its choosing rather than at one the
// machine's speed picks. await_write_pause returns once that write is waiting.
void arm_write_pause(long n);
void await_write_pause();
void release_write_pause();

bool fault_on_read();
bool fault_on_write();
bool fault_on_sync();
bool fault_on_allocation();
bool fault_on_thread_start();

}  // namespace zel

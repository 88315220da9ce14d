#pragma once
// The calling thread's last failure, which zel_last_failure reports: every C call that
// fails returns through one of these, so that the status and its cause cannot part.
#include "zel/zel.h"

namespace zel {

// Records the failure and returns its status.
int fail(int status, int cause, int file = ZEL_ON_NEITHER, int error_number = 0);

// A failure of a system call of the file layer, its error number read now.
int fail_system(int status, int file);

}  // namespace zel

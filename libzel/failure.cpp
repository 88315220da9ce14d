#include "libzel/failure.h"

#include "platform/file_io.h"

namespace zel {

namespace {

// Per thread, as errno is: the calls run in many threads at once, and a failure is
// read by the thread that saw it.
thread_local zel_failure last_failure = {ZEL_OK, ZEL_CAUSE_NONE, ZEL_ON_NEITHER, 0};

}  // namespace

int fail(int status, int cause, int file, int error_number) {
    last_failure = {status, cause, file, error_number};
    return status;
}

int fail_system(int status, int file) { return fail(status, ZEL_CAUSE_SYSTEM, file, last_error_number()); }

}  // namespace zel

extern "C" void zel_last_failure(zel_failure* failure) {
    if (failure != nullptr) *failure = zel::last_failure;
}

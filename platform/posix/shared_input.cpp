/*
 * Turns a descriptor the caller holds into an input through a duplicate, which shares the caller's
 * file offset; the original stays open. Only a regular file fills in the result.
 */
#include "platform/shared_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "platform/posix/identity.h"

namespace zel {

InputOpen open_input_descriptor(int descriptor, InputFile* in) {
    if (descriptor < 0) {
        errno = EBADF;
        return InputOpen::cannot_open;
    }
    const int flags = fcntl(descriptor, F_GETFL);
    // F_GETFL succeeded here, so errno has to be set by hand.
    if (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY) errno = EBADF;
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) return InputOpen::cannot_open;
    // Above 2, so that the duplicate can never pass for a standard stream.
    const int fd = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return InputOpen::cannot_open;
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // Kept before close, which may change errno; a failed fstat leaves st zeroed, hence no
        // directory.
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(fd);
        errno = error;
        return InputOpen::cannot_open;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return InputOpen::not_regular;
    }
    in->handle = fd;
    in->size = std::uint64_t(st.st_size);
    in->identity = identity_of(st);
    return InputOpen::ok;
}

}  // namespace zel
